#include <fmt/format.h>

#include <utility>
#include <vector>

#include "command_calls.hpp"
#include "quelta/app/commands.hpp"
#include "quelta/app/lifecycle.hpp"
#include "tarvo/quelta/project_text.hpp"
#include "tarvo/quelta/runtime.hpp"

namespace quelta::app {
namespace {

// Everything that can refuse a project, touching no shared state.
tarvo::Result<tarvo::quelta::LoadedProject, std::string> check_project_text(std::string_view json) {
  auto loaded = tarvo::quelta::load_project_text(json);
  if (!loaded) return tarvo::unexpected(std::move(loaded.error()));
  // A project the runtime refuses is refused before anything is stopped.
  auto trial = tarvo::quelta::build_runtime(loaded->project);
  if (!trial) return tarvo::unexpected(std::move(trial.error()));
  return loaded;
}

}  // namespace

asio::awaitable<std::string> get_project(std::shared_ptr<AppState> state) {
  auto guard = co_await state->project_json_lock.lock_shared();
  co_return state->project_json;
}

asio::awaitable<tarvo::Result<std::string, std::string>> set_project(
    std::shared_ptr<AppState> state, std::string json) {
  auto checked = check_project_text(json);
  if (!checked) co_return tarvo::unexpected(std::move(checked.error()));

  // From the stops to the stored text no device start may run: a start
  // under way would otherwise insert a runtime of the old project after
  // every device was stopped.
  auto starts = co_await state->starts.lock();

  co_await stop_every_runtime(state);

  if (state->forwarders) {
    // The devices just stopped have published their "stopped" records and
    // their channels are closing: the forwarders pass on what each channel
    // still holds and then let go of its receiver. Dropping the receivers at
    // once could lose those records, and the page would believe the devices
    // still run. The wait is bounded (a command holding a runtime keeps its
    // channels open, a page that takes no events keeps an emit waiting),
    // then whatever is left is dropped.
    (void)co_await wait_for_forwarders(state, EventForwarders::Drained::Everything);
    state->forwarders->drop_all();
  }
  {
    auto guard = co_await state->project_lock.lock();
    state->project = std::move(checked->project);
  }
  {
    auto guard = co_await state->project_json_lock.lock();
    state->project_json = checked->text;
  }
  co_return std::move(checked->text);
}

asio::awaitable<void> get_project_call(CommandContext context,
                                       tarvo::shell::Invocation invocation) {
  auto text = co_await get_project(std::move(context.state));
  reply_string_or_error(invocation.reply, text);
}

asio::awaitable<void> set_project_call(CommandContext context,
                                       tarvo::shell::Invocation invocation) {
  auto json = take_string_or_reject(invocation, "json");
  if (!json) co_return;
  auto text = co_await set_project(std::move(context.state), std::move(*json));
  reply_string_or_error(invocation.reply, text);
  // The old project, its devices' runtimes and their forwarders are gone.
  if (text) co_await give_back_free_memory(context.rt);
}

}  // namespace quelta::app
