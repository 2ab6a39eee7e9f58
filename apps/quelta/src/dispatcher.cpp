/*
 * Routes the shell's commands by name. make_command_handler bundles the async runtime, the app
 * state and the app handle into one context, which the returned handler captures. Each invocation
 * is looked up in a fixed table and either run inside the call or spawned as a detached task on
 * the runtime.
 */
#include "quelta/app/dispatcher.hpp"

#include <array>
#include <utility>
#include <variant>

#include "command_calls.hpp"
#include "quelta/app/device_commands.hpp"
#include "quelta/app/serial_listing.hpp"
#include "quelta/app/text_files.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/core/variant.hpp"

namespace quelta::app {
namespace {

// The function's type picks the variant alternative, which decides how dispatch_command runs the
// row.
constexpr CommandRow as_task(std::string_view name, TaskCommand command) {
  return CommandRow{name, command};
}
constexpr CommandRow inside_call(std::string_view name, CallCommand command) {
  return CommandRow{name, command};
}

// These adapters fit the device and text file commands to the table's signature, passing on only
// the part of the context each one uses.
asio::awaitable<void> read_device_call(CommandContext context,
                                       tarvo::shell::Invocation invocation) {
  return read_device(std::move(context.state), std::move(invocation));
}
asio::awaitable<void> write_device_call(CommandContext context,
                                        tarvo::shell::Invocation invocation) {
  return write_device(std::move(context.state), std::move(invocation));
}
asio::awaitable<void> read_text_file_call(CommandContext context,
                                          tarvo::shell::Invocation invocation) {
  return read_text_file(*context.rt, std::move(invocation));
}
asio::awaitable<void> write_text_file_call(CommandContext context,
                                           tarvo::shell::Invocation invocation) {
  return write_text_file(*context.rt, std::move(invocation));
}
// Takes the context by const reference and ignores it.
void list_serial_ports_call(const CommandContext&, tarvo::shell::Invocation invocation) {
  list_serial_ports(std::move(invocation));
}

// The page's commands. All but the serial port listing run as tasks;
// the listing answers inside the shell's call, on the main thread.
constexpr std::array kCommands{
    as_task("get_project", get_project_call),
    as_task("set_project", set_project_call),
    as_task("start", start_call),
    as_task("stop", stop_call),
    as_task("start_device", start_device_call),
    as_task("stop_device", stop_device_call),
    as_task("snapshot", snapshot_call),
    as_task("read_device", read_device_call),
    as_task("write_device", write_device_call),
    as_task("read_text_file", read_text_file_call),
    as_task("write_text_file", write_text_file_call),
    inside_call("list_serial_ports", list_serial_ports_call),
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const CommandRow> command_table() { return kCommands; }

// A linear scan where the first matching name wins; an unknown name gives nullptr.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// For an unknown name, nothing is moved out of the invocation, so the caller still owns it when
// false comes back.
bool dispatch_command(const CommandContext& context, tarvo::shell::Invocation&& invocation) {
  const CommandRow* row = find_command(invocation.command);
  if (row == nullptr) return false;
  std::visit(tarvo::core::Overloaded{
                 [&](CallCommand call) { call(context, std::move(invocation)); },
                 [&](TaskCommand task) {
                   // Detached: nothing waits for the command and nothing
                   // cancels it; it answers the reply itself.
                   tarvo::async::spawn(*context.rt, task(context, std::move(invocation))).detach();
                 },
             },
             row->command);
  // True means a command has taken the invocation and its reply.
  return true;
}

// A task receives the context by value, so each running command holds its own copy of the state's
// shared_ptr.
tarvo::shell::CommandHandler make_command_handler(tarvo::async::Runtime& rt,
                                                  std::shared_ptr<AppState> state,
                                                  tarvo::shell::AppHandle app) {
  // The runtime is stored as a pointer, so it must outlive the handler and any task it spawns.
  CommandContext context{&rt, std::move(state), std::move(app)};
  return [context = std::move(context)](tarvo::shell::Invocation&& invocation) {
    return dispatch_command(context, std::move(invocation));
  };
}

}  // namespace quelta::app
