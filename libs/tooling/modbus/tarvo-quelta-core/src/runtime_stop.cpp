#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "device_stop.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace tarvo::quelta {
namespace {

template <class T>
asio::awaitable<void> await_all(std::vector<tarvo::async::JoinHandle<T>>& tasks) {
  for (auto& task : tasks) {
    auto r = co_await task.join();
    (void)r;
  }
}

}  // namespace

asio::awaitable<void> stop_runtime(std::shared_ptr<QueltaRuntime> runtime) {
  auto lifecycle = co_await runtime->lifecycle.lock();
  std::optional<RunningState> state;
  {
    auto running = co_await runtime->running.mutex.lock();
    state = std::move(runtime->running.state);
    runtime->running.state.reset();
  }
  if (!state) co_return;

  // Every task watches a child of this token; none is aborted, so a request
  // in work is answered before its server ends.
  state->cancel.cancel();
  for (auto& device : state->devices) {
    auto r = co_await device.server_task.join();
    (void)r;
  }
  for (auto& device : state->devices) {
    co_await await_all(device.forwarder_tasks);
  }
  if (state->tick_task) {
    auto r = co_await state->tick_task->join();
    (void)r;
  }
  // Only the devices still running are announced: one whose server ended
  // on its own was announced then.
  std::vector<std::string> stopped;
  {
    // Every task has ended, so nothing reads the map any more.
    std::unique_lock lock(runtime->devices->mutex);
    for (const auto& d : runtime->project->devices) {
      if (runtime->devices->entries.contains(d.id)) stopped.push_back(d.id);
    }
    runtime->devices->entries.clear();
  }
  runtime->state_tx.send(StateEvent{StateKind::Stopped, std::move(stopped)});
}

asio::awaitable<void> stop_ended_device(std::weak_ptr<QueltaRuntime> weak, std::string device_id,
                                        tarvo::async::CancellationToken device_cancel,
                                        std::string error) {
  std::shared_ptr<QueltaRuntime> runtime = weak.lock();
  if (!runtime) co_return;
  {
    auto lifecycle = co_await runtime->lifecycle.lock();
    // Only a stop cancels a device's token (of the whole runtime, or of
    // this device alone), and it announces the device itself: nothing is
    // left to do then, and a later run of the same runtime is not touched.
    if (device_cancel.is_cancelled()) co_return;

    std::optional<RunningDevice> device;
    std::optional<RunningState> whole;
    {
      auto running = co_await runtime->running.mutex.lock();
      if (!runtime->running.state) co_return;
      RunningState& state = *runtime->running.state;
      auto it = std::find_if(state.devices.begin(), state.devices.end(),
                             [&](const RunningDevice& d) { return d.id == device_id; });
      if (it == state.devices.end()) co_return;
      device = std::move(*it);
      state.devices.erase(it);
      // With no device left the runtime is stopped as a whole: a later stop
      // then finds nothing and announces nothing again.
      if (state.devices.empty()) {
        whole = std::move(state);
        runtime->running.state.reset();
      }
    }
    device->cancel.cancel();
    auto served = co_await device->server_task.join();
    (void)served;
    co_await await_all(device->forwarder_tasks);
    if (whole) {
      whole->cancel.cancel();
      if (whole->tick_task) {
        auto r = co_await whole->tick_task->join();
        (void)r;
      }
    }
    {
      std::unique_lock lock(runtime->devices->mutex);
      runtime->devices->entries.erase(device_id);
    }
    runtime->state_tx.send(StateEvent{StateKind::Stopped, {device_id}, std::move(error)});
  }
  if (runtime->on_device_ended) runtime->on_device_ended(runtime, device_id);
}

}  // namespace tarvo::quelta
