#pragma once
// The commands as the dispatcher's table calls them: each takes its
// arguments from the invocation in the order the command lists them (a
// failure is answered with the shell's wrapped message, and the command does
// not run), runs the operation and answers the reply exactly once.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quelta/app/command_context.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app {

asio::awaitable<void> get_project_call(CommandContext context, tarvo::shell::Invocation invocation);
asio::awaitable<void> set_project_call(CommandContext context, tarvo::shell::Invocation invocation);
asio::awaitable<void> start_call(CommandContext context, tarvo::shell::Invocation invocation);
asio::awaitable<void> stop_call(CommandContext context, tarvo::shell::Invocation invocation);
asio::awaitable<void> start_device_call(CommandContext context,
                                        tarvo::shell::Invocation invocation);
asio::awaitable<void> stop_device_call(CommandContext context, tarvo::shell::Invocation invocation);
asio::awaitable<void> snapshot_call(CommandContext context, tarvo::shell::Invocation invocation);

// The string argument `key`; when it cannot be taken the reply is rejected
// with the shell's message and nothing is given.
std::optional<std::string> take_string_or_reject(tarvo::shell::Invocation& invocation,
                                                 std::string_view key);

// Answers null, or rejects with the message.
void reply_null_or_error(tarvo::shell::Reply& reply, const tarvo::Result<void, std::string>& r);
// Answers the text as a JSON string, or rejects with the message.
void reply_string_or_error(tarvo::shell::Reply& reply,
                           const tarvo::Result<std::string, std::string>& r);

}  // namespace quelta::app
