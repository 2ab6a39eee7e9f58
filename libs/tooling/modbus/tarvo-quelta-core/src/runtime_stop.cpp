#include <mutex>
#include <optional>
#include <utility>

#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace tarvo::quelta {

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
  for (auto& task : state->server_tasks) {
    auto r = co_await task.join();
    (void)r;
  }
  for (auto& task : state->forwarder_tasks) {
    auto r = co_await task.join();
    (void)r;
  }
  if (state->tick_task) {
    auto r = co_await state->tick_task->join();
    (void)r;
  }
  {
    // Every task has ended, so nothing reads the map any more.
    std::unique_lock lock(runtime->devices->mutex);
    runtime->devices->entries.clear();
  }
  runtime->state_tx.send(StateEvent{StateKind::Stopped, runtime->device_ids()});
}

}  // namespace tarvo::quelta
