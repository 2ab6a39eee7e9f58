#include "tarvo/quelta/project_error.hpp"

#include <fmt/format.h>

#include "tarvo/json/read.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;
namespace {

// A text in double quotes with its quotes, backslashes and control
// characters escaped, as the debug forms show texts.
std::string quoted(std::string_view s) {
  // describe_string gives "string \"...\""; the debug form wants only the quoted part.
  std::string d = describe_string(s);
  return d.substr(std::string_view("string ").size());
}

}  // namespace

std::string ProjectError::text() const {
  if (kind == Kind::Invalid) return fmt::format("invalid project: {}", message);
  return json.text();
}

std::string ProjectError::debug_string() const {
  if (kind == Kind::Invalid) return fmt::format("Invalid({})", quoted(message));
  return fmt::format("Json(JsonError {{ message: {}, line: {}, column: {} }})",
                     quoted(json.message), json.line, json.column);
}

}  // namespace tarvo::quelta
