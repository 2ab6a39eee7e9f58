#include "quelta/app/lifecycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quelta/app/forwarders.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace quelta::app {
namespace {

using tarvo::quelta::QueltaProject;
using tarvo::quelta::QueltaRuntime;
using StartResult = tarvo::Result<void, std::string>;

asio::awaitable<StartResult> start_device(tarvo::async::Runtime* rt, tarvo::shell::AppHandle app,
                                          std::shared_ptr<AppState> state, std::string device_id) {
  // Held to the end, so that a replacement of the project cannot run between
  // the presence check and the insert: otherwise a runtime of the old project
  // could be inserted after the replacement stopped everything, and run with
  // nothing in the project to name it. It also makes two overlapping starts
  // of one id safe: the later one finds the id in `runtimes` at once.
  auto starts = co_await state->starts.lock();

  {
    auto runtimes = co_await state->runtimes_lock.lock_shared();
    if (auto it = state->runtimes.find(device_id); it != state->runtimes.end()) {
      // A runtime whose server ended on its own stays here until
      // forget_ended_runtime has taken it out: the device does not run, and
      // the start goes on.
      std::shared_ptr<QueltaRuntime> there = it->second;
      const bool runs = co_await tarvo::quelta::runtime_is_started(std::move(there));
      if (runs) co_return StartResult{};
    }
  }

  QueltaProject project;
  {
    auto guard = co_await state->project_lock.lock_shared();
    project = state->project;
  }

  const auto found = std::find_if(project.devices.begin(), project.devices.end(),
                                  [&](const auto& d) { return d.id == device_id; });
  if (found == project.devices.end()) {
    co_return tarvo::unexpected(fmt::format("unknown device '{}'", device_id));
  }
  QueltaProject single;
  single.format_version = project.format_version;
  single.name = std::move(project.name);
  single.tick_interval_ms = project.tick_interval_ms;
  single.devices.push_back(std::move(*found));

  auto built = tarvo::quelta::runtime_new(std::move(single));
  if (!built) co_return tarvo::unexpected(tarvo::quelta::fmt_runtime_error(built.error()));
  std::shared_ptr<QueltaRuntime> runtime = std::move(*built);

  // Subscribed before the start, so the "started" record is the state
  // forwarder's first.
  auto state_rx = runtime->subscribe_state();
  auto frame_rx = runtime->subscribe_frames();
  auto data_rx = runtime->subscribe_data();
  auto clients_rx = runtime->subscribe_clients();
  // A device whose server ends on its own leaves `runtimes`, so that it is
  // not reported running and a later start starts it again. Neither the
  // runtime nor the state is kept alive by this.
  std::weak_ptr<AppState> weak_state = state;
  runtime->on_device_ended = [rt, weak_state](const std::shared_ptr<QueltaRuntime>& ended,
                                              const std::string& id) {
    if (auto app_state = weak_state.lock()) {
      tarvo::async::spawn(*rt, forget_ended_runtime(std::move(app_state), id, ended)).detach();
    }
  };

  auto started = co_await tarvo::quelta::start_runtime(runtime, *rt);
  if (!started) co_return tarvo::unexpected(tarvo::quelta::fmt_runtime_error(started.error()));

  {
    auto runtimes = co_await state->runtimes_lock.lock();
    // Every insert happens under `starts`, so the id is still absent here,
    // or it still holds the stopped runtime that the check above saw.
    state->runtimes.insert_or_assign(device_id, runtime);
    // A server that ended on its own at once may have been forgotten
    // before its runtime was put in here (forget_ended_runtime found
    // nothing): such a runtime does not stay. Its forwarders still bring
    // the page its "started" and "stopped".
    const bool runs = co_await tarvo::quelta::runtime_is_started(runtime);
    if (!runs) state->runtimes.erase(device_id);
  }
  {
    // Spawned and listed under one hold, so a replacement of the project,
    // which aborts every listed task, never misses a running forwarder.
    auto tasks = co_await state->tasks_lock.lock();
    state->tasks.push_back(
        tarvo::async::spawn(*rt, forward_state_events(app, std::move(state_rx))));
    state->tasks.push_back(
        tarvo::async::spawn(*rt, forward_frame_events(app, std::move(frame_rx))));
    state->tasks.push_back(tarvo::async::spawn(*rt, forward_data_events(app, std::move(data_rx))));
    state->tasks.push_back(
        tarvo::async::spawn(*rt, forward_clients_events(app, std::move(clients_rx))));
  }
  co_return StartResult{};
}

}  // namespace

asio::awaitable<StartResult> start_device_runtime(tarvo::async::Runtime& rt,
                                                  tarvo::shell::AppHandle app,
                                                  std::shared_ptr<AppState> state,
                                                  std::string device_id) {
  return start_device(&rt, std::move(app), std::move(state), std::move(device_id));
}

asio::awaitable<void> stop_device_runtime(std::shared_ptr<AppState> state, std::string device_id) {
  auto runtimes = co_await state->runtimes_lock.lock();
  auto entry = state->runtimes.extract(device_id);
  if (entry) {
    co_await tarvo::quelta::stop_runtime(std::move(entry.mapped()));
  }
}

asio::awaitable<void> forget_ended_runtime(std::shared_ptr<AppState> state, std::string device_id,
                                           std::shared_ptr<QueltaRuntime> ended) {
  auto runtimes = co_await state->runtimes_lock.lock();
  // The id may have been stopped, or started again with a new runtime,
  // since the device ended: only its own runtime is taken out.
  if (auto it = state->runtimes.find(device_id);
      it != state->runtimes.end() && it->second == ended) {
    state->runtimes.erase(it);
  }
}

asio::awaitable<void> stop_every_runtime(std::shared_ptr<AppState> state) {
  auto runtimes = co_await state->runtimes_lock.lock();
  auto taken = std::exchange(state->runtimes, {});
  for (auto& [id, runtime] : taken) {
    co_await tarvo::quelta::stop_runtime(std::move(runtime));
  }
}

}  // namespace quelta::app
