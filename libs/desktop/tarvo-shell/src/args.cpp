/*
 * Builds the error texts for a command's arguments and finds a named argument in a call's JSON
 * object. A raw byte body is refused for every keyed lookup. move_string_arg first tries to move
 * the text out of the invocation's own value, and falls back to take_string_arg only on failure,
 * so that every failure carries the same message that lookup_arg and take_arg give.
 */
#include "tarvo/shell/args.hpp"

namespace tarvo::shell {

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

Result<const json::JsonValue*, std::string> lookup_arg(std::string_view command,
                                                       const InvokeArgs& args,
                                                       std::string_view key) {
  // A byte body has no keys, so the bytes-payload text is wrapped in the invalid-args form
  // whatever the key.
  if (std::holds_alternative<InvokeBody>(args)) {
    return tarvo::unexpected(
        invalid_args_message(key, command, bytes_payload_message(command, key)));
  }
  // A value of another kind than an object has no keys at all.
  const json::JsonValue* found = std::get<json::JsonValue>(args).find(key);
  if (found == nullptr) {
    return tarvo::unexpected(invalid_args_message(key, command, missing_key_message(command, key)));
  }
  return found;
}

Result<std::string, std::string> take_string_arg(const Invocation& invocation,
                                                 std::string_view key) {
  return take_arg(invocation.command, invocation.args, key, json::read_string);
}

Result<std::string, std::string> move_string_arg(Invocation& invocation, std::string_view key) {
  // Worked on the invocation's own value, hence the non-const reference; the fallback only serves
  // to build the failure message.
  if (auto* args = std::get_if<json::JsonValue>(&invocation.args)) {
    if (json::JsonValue* value = args->find(key)) {
      if (auto text = value->take_string()) return std::move(*text);
    }
  }
  // Missing, of another kind, or a byte body: the lookup's own message.
  return take_string_arg(invocation, key);
}

}  // namespace tarvo::shell
