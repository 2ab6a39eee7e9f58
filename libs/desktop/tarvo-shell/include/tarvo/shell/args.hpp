#pragma once
// The shell's argument lookup, the same for every command: a named argument is
// looked up in the call's JSON object and read with the JSON toolkit; any
// failure becomes "invalid args `{key}` for command `{command}`: {inner}".

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tarvo/core/result.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/json/read.hpp"
#include "tarvo/shell/invocation.hpp"

namespace tarvo::shell {

// "command {} missing required key {}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {} expected a value for key {} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view inner);

// The value of `key`: looked up exactly in a JSON object; arguments of any
// other JSON kind have no keys; a byte body has no values. Failures are
// already wrapped.
Result<const json::JsonValue*, std::string> lookup_arg(std::string_view command,
                                                       const InvokeArgs& args,
                                                       std::string_view key);

// Looks `key` up and reads it with `read` (const JsonValue& -> Result<T,
// JsonError>), the reader's message wrapped like a lookup failure.
template <class F>
auto take_arg(std::string_view command, const InvokeArgs& args, std::string_view key, F&& read)
    -> Result<typename std::invoke_result_t<F&, const json::JsonValue&>::value_type, std::string> {
  auto found = lookup_arg(command, args, key);
  if (!found) return tarvo::unexpected(std::move(found.error()));
  auto value = read(**found);
  if (!value) return tarvo::unexpected(invalid_args_message(key, command, value.error().message));
  return std::move(*value);
}

// An argument that may be left out: absent, null, or arguments without keys
// give none; a present value is read like take_arg's.
template <class F>
auto take_optional_arg(std::string_view command, const InvokeArgs& args, std::string_view key,
                       F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F&, const json::JsonValue&>::value_type>,
              std::string> {
  using T = typename std::invoke_result_t<F&, const json::JsonValue&>::value_type;
  const json::JsonValue* found = nullptr;
  if (const auto* v = std::get_if<json::JsonValue>(&args)) found = v->find(key);
  if (found == nullptr || found->is_null()) return std::optional<T>{};
  auto value = read(*found);
  if (!value) return tarvo::unexpected(invalid_args_message(key, command, value.error().message));
  return std::optional<T>{std::move(*value)};
}

// A string argument: only a JSON string is taken ("a string").
Result<std::string, std::string> take_string_arg(const Invocation& invocation,
                                                 std::string_view key);
// The same, its text moved out of the arguments (a whole project is not
// copied); the arguments hold an empty string there afterwards.
Result<std::string, std::string> move_string_arg(Invocation& invocation, std::string_view key);

}  // namespace tarvo::shell
