#pragma once
// Tasks: spawn() starts an awaitable as a task of its own on the runtime's worker pool,
// on the next worker's loop (a strand, see runtime.hpp). The JoinHandle joins it; dropping the
// handle detaches the task, which runs on. abort() asks the task to end at its current or next
// wait.
//
// TaskSet<T> holds many tasks and gives their results one at a time as they finish;
// dropping the set aborts every task still in it.

#include "tarvo/async/detail/wait.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/core/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo::async {

// Why a task gave no value.
struct JoinError {
  enum class Kind {
    Cancelled,  // aborted (through its handle or by dropping its task set)
    Panicked,   // ended by an exception
  };
  Kind kind = Kind::Panicked;
  // The exception that ended the task (also set for Cancelled: the abort's exception).
  std::exception_ptr exception;

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind == Kind::Panicked; }
  // "task was cancelled", or "task panicked: {what()}".
  std::string message() const;
};

template <class T>
using JoinResult = tarvo::Result<T, JoinError>;

template <class T>
class JoinHandle;
template <class T>
class TaskSet;

namespace detail {

// What a task and its handle (or its set) share.
class TaskCore : public WaitState, public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(asio::any_io_executor strand) : strand(std::move(strand)) {}

  // Runs on the task's strand: asks the running coroutine to stop at its wait.
  void request_abort();

  asio::any_io_executor strand;
  // Emitted only on the strand, and only before the task's body has finished.
  asio::cancellation_signal signal;
  bool body_done = false;  // strand only
  std::atomic<bool> abort_requested{false};
  bool finished = false;  // under mutex
};

// Sets receive finished tasks' results here.
template <class T>
class SetCore : public WaitState {
 public:
  std::deque<JoinResult<T>> done;  // under mutex
  std::size_t running = 0;         // under mutex
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<JoinResult<T>> result;  // under mutex
  std::shared_ptr<SetCore<T>> set;      // fixed before start; results go there instead
};

JoinError make_join_error(std::exception_ptr e, bool abort_requested);

template <class T>
void finish_task(const std::shared_ptr<TaskState<T>>& st, JoinResult<T> r) {
  std::vector<Waiter*> wake;
  if (st->set) {
    SetCore<T>& set = *st->set;
    std::lock_guard lock(set.mutex);
    set.done.push_back(std::move(r));
    --set.running;
    set.waiters.take_all(wake);
  } else {
    std::lock_guard lock(st->mutex);
    st->result = std::move(r);
    st->finished = true;
    st->waiters.take_all(wake);
  }
  if (st->set) {
    std::lock_guard lock(st->mutex);
    st->finished = true;
  }
  complete_all(wake);
}

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::optional<JoinResult<T>> r;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      r.emplace();
    } else {
      auto value = co_await std::move(body);
      r.emplace(std::move(value));
    }
  } catch (...) {
    r.emplace(
        tl::unexpected(make_join_error(std::current_exception(), st->abort_requested.load())));
  }
  st->body_done = true;
  finish_task<T>(st, std::move(*r));
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(asio::any_io_executor strand, asio::awaitable<T> body,
                                         std::shared_ptr<SetCore<T>> set) {
  auto st = std::make_shared<TaskState<T>>(std::move(strand));
  st->set = std::move(set);
  asio::co_spawn(st->strand, run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  return st;
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // Detaches: the task runs on.
  ~JoinHandle() = default;

  // False for a default-constructed or moved-from handle, or after join() gave the result.
  bool valid() const noexcept { return state_ != nullptr; }
  // True once the task ended (also for an empty handle: nothing is running for it).
  bool is_finished() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Asks the task to end: its current wait (or, if it is running, its next one) fails
  // with operation_aborted and the task ends with JoinError::Kind::Cancelled unless it
  // catches that. Does nothing to a task that has finished.
  void abort() const {
    if (state_) {
      state_->request_abort();
    }
  }

  // Waits for the task's end and gives its value or why it has none. Once per task:
  // the handle is empty afterwards. Cancelling this wait leaves the task and the
  // handle as they were.
  asio::awaitable<JoinResult<T>> join() {
    std::shared_ptr<detail::TaskState<T>> st = state_;
    detail::TaskState<T>* raw = st.get();
    co_await detail::async_wait(
        st, 0, [raw] { return raw->finished; }, asio::use_awaitable);
    // Only now: a cancelled join leaves the handle able to join again.
    state_.reset();
    std::optional<JoinResult<T>> r;
    {
      std::lock_guard lock(st->mutex);
      r = std::move(st->result);
    }
    co_return std::move(*r);
  }

  // Drops the handle; the task runs on.
  void detach() noexcept { state_.reset(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(Runtime& rt, asio::awaitable<U> body);
  template <class U>
  friend JoinHandle<U> spawn(Runtime& rt, WorkerId worker, asio::awaitable<U> body);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : state_(std::move(st)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task on `rt`. The awaitable is moved into the task: pass values,
// not references, into the coroutine that made it.
template <class T>
JoinHandle<T> spawn(Runtime& rt, asio::awaitable<T> body) {
  return JoinHandle<T>(detail::start_task<T>(rt.make_strand(), std::move(body), nullptr));
}

// As above, on `worker`'s loop: tasks that wake each other often run
// on one thread and wake no other.
template <class T>
JoinHandle<T> spawn(Runtime& rt, WorkerId worker, asio::awaitable<T> body) {
  return JoinHandle<T>(detail::start_task<T>(rt.make_strand(worker), std::move(body), nullptr));
}

template <class T>
class TaskSet {
 public:
  TaskSet() : core_(std::make_shared<detail::SetCore<T>>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts every task still running.
  ~TaskSet() { abort_all(); }

  void spawn(Runtime& rt, asio::awaitable<T> body) {
    {
      std::lock_guard lock(core_->mutex);
      ++core_->running;
    }
    prune();
    tasks_.push_back(detail::start_task<T>(rt.make_strand(), std::move(body), core_));
  }

  // Tasks spawned whose results join_next() has not given yet.
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->running + core_->done.size();
  }
  bool empty() const { return size() == 0; }

  // Gives the result of the next task to finish (in finishing order), or std::nullopt
  // at once when the set holds no task. Cancelling this wait loses no result.
  asio::awaitable<std::optional<JoinResult<T>>> join_next() {
    std::shared_ptr<detail::SetCore<T>> core = core_;
    detail::SetCore<T>* raw = core.get();
    co_await detail::async_wait(
        core, 0, [raw] { return !raw->done.empty() || raw->running == 0; }, asio::use_awaitable);
    std::optional<JoinResult<T>> r;
    {
      std::lock_guard lock(core->mutex);
      if (!core->done.empty()) {
        r.emplace(std::move(core->done.front()));
        core->done.pop_front();
      }
    }
    co_return r;
  }

  // Aborts every task still running; their results (Cancelled, or a value when they
  // finish first) still come out of join_next().
  void abort_all() {
    for (auto& t : tasks_) {
      t->request_abort();
    }
  }

 private:
  // Forgets finished tasks now and then, so a long-lived set stays as large as what runs.
  void prune() {
    if (tasks_.size() < prune_at_) {
      return;
    }
    std::erase_if(tasks_, [](const std::shared_ptr<detail::TaskState<T>>& t) {
      std::lock_guard lock(t->mutex);
      return t->finished;
    });
    prune_at_ = std::max<std::size_t>(16, tasks_.size() * 2);
  }

  std::shared_ptr<detail::SetCore<T>> core_;
  std::vector<std::shared_ptr<detail::TaskState<T>>> tasks_;
  std::size_t prune_at_ = 16;
};

}  // namespace tarvo::async
