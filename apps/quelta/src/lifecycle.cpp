#include "quelta/app/lifecycle.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "quelta/app/forwarders.hpp"
#include "tarvo/async/blocking.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/core/sanitizers.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace quelta::app {
namespace {

using tarvo::quelta::QueltaProject;
using tarvo::quelta::QueltaRuntime;
using StartResult = tarvo::Result<void, std::string>;

// A start's runtime and, once it started, the receivers of its four
// channels, not yet handed to the forwarders.
struct Launched {
  std::shared_ptr<QueltaRuntime> runtime;
  DeviceReceivers receivers;
};

// Builds and starts the device's runtime from the current project on the
// worker of the devices' tasks, whatever task asked: what a device holds
// while it runs (its runtime, store, tasks and their frames, buffers) then
// comes from that one thread's allocator arena, all of it goes back there
// together at the stop, and the next start takes the same memory again.
// Built on each command's thread in turn it would be spread over every
// arena, held in place there by the few records that outlive a stop.
asio::awaitable<tarvo::Result<Launched, std::string>> launch(tarvo::async::Runtime* rt,
                                                             std::shared_ptr<AppState> state,
                                                             std::string device_id) {
  // The one-device project, copied straight out of the current one: a copy of
  // the whole project for each device would make a start of every device
  // grow with the square of their number.
  QueltaProject single;
  {
    auto guard = co_await state->project_lock.lock_shared();
    const QueltaProject& project = state->project;
    const auto found = std::find_if(project.devices.begin(), project.devices.end(),
                                    [&](const auto& d) { return d.id == device_id; });
    if (found == project.devices.end()) {
      co_return tarvo::unexpected(fmt::format("unknown device '{}'", device_id));
    }
    single.format_version = project.format_version;
    single.name = project.name;
    single.tick_interval_ms = project.tick_interval_ms;
    single.devices.push_back(*found);
  }

  auto built = tarvo::quelta::runtime_new(std::move(single));
  if (!built) co_return tarvo::unexpected(tarvo::quelta::fmt_runtime_error(built.error()));
  const std::shared_ptr<QueltaRuntime> runtime = std::move(*built);
  // Subscribed before the start, so the "started" record is the first state
  // record the forwarders take from this runtime.
  Launched launched{runtime,
                    DeviceReceivers{runtime->subscribe_state(), runtime->subscribe_frames(),
                                    runtime->subscribe_data(), runtime->subscribe_clients()}};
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

  auto started = co_await tarvo::quelta::start_runtime(runtime, *rt, state->lines);
  if (!started) {
    co_return tarvo::unexpected(tarvo::quelta::fmt_runtime_error(started.error().error));
  }
  co_return launched;
}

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

  auto joined =
      co_await tarvo::async::spawn(*rt, rt->gathering_worker(), launch(rt, state, device_id))
          .join();
  if (!joined) std::rethrow_exception(joined.error().exception);
  if (!*joined) co_return tarvo::unexpected(std::move(joined->error()));
  Launched launched = std::move(**joined);
  const std::shared_ptr<QueltaRuntime>& runtime = launched.runtime;

  {
    auto runtimes = co_await state->runtimes_lock.lock();
    // Under `starts`, so a replacement of the project, which drops every
    // receiver the forwarders hold, never misses one; and under the write
    // lock, so that whoever finds the runtime in `runtimes` finds the
    // forwarders holding its receivers. The forwarders run beside the
    // runtimes' own tasks: a tick and the forwarding of its record then wake
    // one worker, not two.
    if (!state->forwarders) {
      state->forwarders = EventForwarders::start(*rt, rt->gathering_worker(), app);
    }
    state->forwarders->add(std::move(launched.receivers));
    // Every insert happens under `starts`, so the id is still absent here,
    // or it still holds the stopped runtime that the check above saw.
    state->runtimes.insert_or_assign(device_id, runtime);
    // A server that ended on its own at once may have been forgotten
    // before its runtime was put in here (forget_ended_runtime found
    // nothing): such a runtime does not stay. Its forwarders still bring
    // the page its "started" and "stopped".
    const bool runs = co_await tarvo::quelta::runtime_is_started(runtime);
    if (!runs) {
      state->runtimes.erase(device_id);
      state->forwarders->retire_stopped();
    }
  }
  co_return StartResult{};
}

// Stops the runtimes one after the other, each dropped once stopped.
asio::awaitable<void> stop_runtimes(std::vector<std::shared_ptr<QueltaRuntime>> runtimes) {
  for (auto& runtime : runtimes) {
    co_await tarvo::quelta::stop_runtime(std::move(runtime));
  }
}

// The same on the worker of the devices' tasks: a stop awaits every task of
// its runtime, and there each task that ends hands the turn back without
// waking another thread, where from a command's thread each of them would
// (four or more wake-ups a device).
asio::awaitable<void> stop_beside_devices(std::vector<std::shared_ptr<QueltaRuntime>> runtimes) {
  if (runtimes.empty()) co_return;
  tarvo::async::Runtime* rt = runtimes.front()->async_runtime;
  if (rt == nullptr) {
    co_await stop_runtimes(std::move(runtimes));
    co_return;
  }
  auto joined =
      co_await tarvo::async::spawn(*rt, rt->gathering_worker(), stop_runtimes(std::move(runtimes)))
          .join();
  if (!joined) std::rethrow_exception(joined.error().exception);
}

// Under the `runtimes` lock, after a stop: the stopped devices' backlog
// goes now, whether the forwarders get to run meanwhile or not (they wait
// for a page that takes nothing). The forwarders are there once a runtime
// was.
void retire_stopped_devices(AppState& state) {
  if (state.forwarders) state.forwarders->retire_stopped();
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
    std::vector<std::shared_ptr<QueltaRuntime>> one;
    one.push_back(std::move(entry.mapped()));
    co_await stop_beside_devices(std::move(one));
    retire_stopped_devices(*state);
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
    retire_stopped_devices(*state);
  }
}

asio::awaitable<void> stop_every_runtime(std::shared_ptr<AppState> state) {
  auto runtimes = co_await state->runtimes_lock.lock();
  auto taken = std::exchange(state->runtimes, {});
  std::vector<std::shared_ptr<QueltaRuntime>> in_map_order;
  in_map_order.reserve(taken.size());
  for (auto& [id, runtime] : taken) in_map_order.push_back(std::move(runtime));
  taken.clear();
  if (in_map_order.empty()) co_return;
  co_await stop_beside_devices(std::move(in_map_order));
  retire_stopped_devices(*state);
}

asio::awaitable<bool> wait_for_forwarders(std::shared_ptr<AppState> state,
                                          EventForwarders::Drained what) {
  std::shared_ptr<EventForwarders> forwarders;
  {
    auto runtimes = co_await state->runtimes_lock.lock_shared();
    forwarders = state->forwarders;
  }
  if (!forwarders) co_return true;
  const bool drained =
      co_await forwarders->wait_until(what, tarvo::async::deadline_after(kForwarderDrainTime));
  co_return drained;
}

asio::awaitable<void> give_back_after_drain(tarvo::async::Runtime* rt,
                                            std::shared_ptr<AppState> state) {
  // Most of what the stopped devices' channels held went at the stop; the
  // rest goes as the page takes it, or with the wait's end.
  (void)co_await wait_for_forwarders(std::move(state), EventForwarders::Drained::Stopped);
  co_await give_back_free_memory(rt);
}

asio::awaitable<void> give_back_free_memory(tarvo::async::Runtime* rt) {
  // What stopped devices freed sits in the allocator's arenas, where the
  // allocator does not return it by itself: the program would keep the size
  // of its largest run for good. Handing it back takes a system call for
  // every free stretch, each of which interrupts every CPU the program runs
  // on: the blocking pool does it, not a worker, and after the reply.
  co_await tarvo::async::run_blocking(*rt, [] {
    // Under AddressSanitizer the allocator's arenas hold nothing (its own heap
    // serves every allocation), and a trim of them can crash.
    if (!tarvo::core::kUnderAddressSanitizer) ::malloc_trim(0);
  });
}

}  // namespace quelta::app
