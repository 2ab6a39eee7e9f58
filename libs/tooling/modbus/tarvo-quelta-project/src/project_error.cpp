/*
 * Turns a project error into the text shown to the user, or into a debug form. The asserts check
 * at compile time that each alternative sits at the index given by its Kind, which is what kind()
 * relies on when it casts value.index().
 */
#include "tarvo/quelta/project_error.hpp"

#include <fmt/format.h>

#include "tarvo/core/variant.hpp"
#include "tarvo/json/read.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;

static_assert(core::alternative_index<ProjectError::Invalid, ProjectError::Variant> ==
              std::size_t(ProjectError::Kind::Invalid));
static_assert(core::alternative_index<JsonError, ProjectError::Variant> ==
              std::size_t(ProjectError::Kind::Json));

std::string ProjectError::text() const {
  return std::visit(
      core::Overloaded{
          [](const Invalid& e) { return fmt::format("invalid project: {}", e.message); },
          [](const JsonError& e) { return e.text(); },
      },
      value);
}

std::string ProjectError::debug_string() const {
  return std::visit(
      core::Overloaded{
          [](const Invalid& e) { return fmt::format("Invalid({})", quoted(e.message)); },
          [](const JsonError& e) {
            // The message is quoted, and the line and column are printed as stored, whether or not
            // the error has a position.
            return fmt::format("Json(JsonError {{ message: {}, line: {}, column: {} }})",
                               quoted(e.message), e.line, e.column);
          },
      },
      value);
}

}  // namespace tarvo::quelta
