#include "quelta/app/dispatcher.hpp"

#include <array>
#include <utility>

#include "command_calls.hpp"
#include "tarvo/async/task.hpp"

namespace quelta::app {
namespace {

constexpr CommandRow as_task(std::string_view name, TaskCommand command) {
  return CommandRow{name, command, nullptr};
}
constexpr CommandRow inside_call(std::string_view name, CallCommand command) {
  return CommandRow{name, nullptr, command};
}

// The page's commands. "read_device", "write_device", "read_text_file",
// "write_text_file" (tasks) and "list_serial_ports" (inside the call) are
// not built yet: until their rows are here they are unknown names.
constexpr std::array kCommands{
    as_task("get_project", get_project_call),
    as_task("set_project", set_project_call),
    as_task("start", start_call),
    as_task("stop", stop_call),
    as_task("start_device", start_device_call),
    as_task("stop_device", stop_device_call),
    as_task("snapshot", snapshot_call),
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool dispatch_command(const CommandContext& context, tarvo::shell::Invocation&& invocation) {
  const CommandRow* row = find_command(invocation.command);
  if (row == nullptr) return false;
  if (row->call != nullptr) {
    row->call(context, std::move(invocation));
    return true;
  }
  // Detached: nothing waits for the command and nothing cancels it; it
  // answers the reply itself.
  tarvo::async::spawn(*context.rt, row->task(context, std::move(invocation))).detach();
  return true;
}

tarvo::shell::CommandHandler make_command_handler(tarvo::async::Runtime& rt,
                                                  std::shared_ptr<AppState> state,
                                                  tarvo::shell::AppHandle app) {
  CommandContext context{&rt, std::move(state), std::move(app)};
  return [context = std::move(context)](tarvo::shell::Invocation&& invocation) {
    return dispatch_command(context, std::move(invocation));
  };
}

}  // namespace quelta::app
