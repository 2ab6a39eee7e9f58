#pragma once
// The error of every project operation; its text reaches the user interface.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tarvo/json/json.hpp"

namespace tarvo::quelta {

using json::JsonError;

// A broken project rule, or a fault of the JSON reader or writer; the
// alternatives are in the order of Kind, so that kind() is the index.
struct ProjectError {
  enum class Kind : std::uint8_t { Invalid, Json };

  // A broken project rule: "invalid project: {}".
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Invalid, JsonError>;

  Variant value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  static ProjectError invalid(std::string message) { return {Invalid{std::move(message)}}; }
  static ProjectError from_json(JsonError error) { return {std::move(error)}; }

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
