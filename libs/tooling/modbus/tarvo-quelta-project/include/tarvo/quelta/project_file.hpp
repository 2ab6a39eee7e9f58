#pragma once
// The project file: reading a project from a parsed JSON tree and writing it
// in the normalised pretty layout. The reader stops at the first fault; its
// errors carry no position. Writing cannot fail.

#include <cstddef>
#include <string>

#include "tarvo/core/result.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/quelta/project_error.hpp"

namespace tarvo::quelta {

// The project file's records are read from and written to the JSON library's
// tree and writer.
using json::JsonValue;
using json::JsonWriter;

// Checks the project (validate_project) and, when it passes, gives its
// pretty JSON text; a failed check is returned unchanged and nothing is written.
// `expected_size` (the size of the text the project was read from, when there
// is one) is room made for the text up front: a large text is then written
// into one buffer instead of a string of ever larger ones.
Result<std::string, ProjectError> project_to_pretty_json(const QueltaProject& project,
                                                         std::size_t expected_size = 0);

// Reads a project from a parsed tree (object or array form). Performs no
// semantic check: the caller runs validate_project.
Result<QueltaProject, JsonError> project_from_value(const JsonValue& value);

// Writes the project object at the writer's current level, unchecked.
void serialize_project(JsonWriter& w, const QueltaProject& project);

}  // namespace tarvo::quelta
