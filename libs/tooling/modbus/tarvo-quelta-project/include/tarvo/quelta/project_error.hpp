#pragma once
// The error of every project operation; its text reaches the user interface.

#include <cstdint>
#include <string>
#include <utility>

#include "tarvo/json/json.hpp"

namespace tarvo::quelta {

using json::JsonError;

struct ProjectError {
  enum class Kind : std::uint8_t {
    Invalid,  // a broken project rule: "invalid project: {}"
    Json,     // a fault of the JSON reader or writer
  };

  Kind kind = Kind::Invalid;
  std::string message;  // Invalid
  JsonError json;       // Json

  static ProjectError invalid(std::string message) {
    return ProjectError{Kind::Invalid, std::move(message), {}};
  }
  static ProjectError from_json(JsonError error) {
    return ProjectError{Kind::Json, {}, std::move(error)};
  }

  // Invalid: "invalid project: {}". Json: the reader's message, followed by
  // " at line {} column {}" only when the error carries a position; the
  // position is written once, never a second time around a text that
  // already holds it.
  std::string text() const;

  // The tuple form: Invalid("...") or Json(JsonError { message: "...", line: 1, column: 0 }).
  std::string debug_string() const;

  bool operator==(const ProjectError&) const = default;
};

}  // namespace tarvo::quelta
