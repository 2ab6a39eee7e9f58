#pragma once
// The one entry by which the page's calls reach the application: the table
// of command names, and the handler the shell calls for every call.

#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "quelta/app/app_state.hpp"
#include "quelta/app/command_context.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/shell/events.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app {

// A command that runs as a detached task: it takes its arguments from the
// invocation, runs, and answers the reply exactly once.
using TaskCommand = asio::awaitable<void> (*)(CommandContext context,
                                              tarvo::shell::Invocation invocation);
// A command that runs inside the call, on the shell's thread, and has
// answered when it returns.
using CallCommand = void (*)(const CommandContext& context, tarvo::shell::Invocation invocation);

// One row of the table: the name as the page writes it and the command,
// whose type says how it runs.
struct CommandRow {
  std::string_view name;
  std::variant<TaskCommand, CallCommand> command;
};

// Every command the application knows, in the order of its documentation.
std::span<const CommandRow> command_table();

// The row whose name equals `name` byte for byte, or nullptr.
const CommandRow* find_command(std::string_view name);

// Starts the command named by the invocation and answers true; for a name
// not in the table answers false and leaves the invocation untouched.
bool dispatch_command(const CommandContext& context, tarvo::shell::Invocation&& invocation);

// The shell's command handler over dispatch_command.
tarvo::shell::CommandHandler make_command_handler(tarvo::async::Runtime& rt,
                                                  std::shared_ptr<AppState> state,
                                                  tarvo::shell::AppHandle app);

}  // namespace quelta::app
