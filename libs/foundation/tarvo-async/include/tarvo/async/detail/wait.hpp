#pragma once
// Internal machinery shared by the async primitives: a queue of suspended
// waiters guarded by the primitive's own std::mutex, and one asynchronous
// operation that either completes at once or parks the caller in that queue.
//
// A parked waiter is completed by posting its handler to the waiting task's
// executor (its strand), never inline and never under the lock. That executor is
// the handler's associated one, or, for a handler without one (a branch of a
// parallel group), the executor the waiting task names when it starts the wait.
// A handler run anywhere else would let the group cancel its other branches from
// a foreign thread while they run on the strand.
// Per-operation cancellation is honoured: a cancelled waiter leaves the queue
// and completes with asio::error::operation_aborted, which is what lets these
// waits take part in a parallel-group race.
//
// Every parked waiter is also known to the event loop its handler runs on (a
// WaiterRegistry, one per execution context), so that the shutdown of a runtime
// can let go of the tasks parked by its own loops and of no others. Nothing is
// registered while a wait completes at once, and no lock is shared by every
// primitive of the process.

#include "tarvo/core/adaptive_mutex.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/executor.hpp>
#include <asio/is_executor.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo::async::detail {

class WaitState;
class WaiterRegistry;

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // Leaves its registry.
  virtual ~Waiter();
  // Hands `ec` to the waiting task and destroys this node. Call without any lock held.
  virtual void complete(std::error_code ec) = 0;

  // Unique among the waiters of one state (its owner hands them out).
  std::uint64_t id = 0;
  // What the waiter asks for; only the read-write lock tells kinds apart.
  int kind = 0;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;

 private:
  friend class WaiterRegistry;
  // Set once, before the node is linked; read by the registry under its lock.
  std::weak_ptr<WaitState> owner_;
  WaiterRegistry* registry_ = nullptr;
  Waiter* reg_prev_ = nullptr;
  Waiter* reg_next_ = nullptr;
};

// Intrusive FIFO of waiters. Not synchronised: the owner's mutex guards it.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  Waiter* front() const noexcept { return head_; }
  void push_back(Waiter* w) noexcept;
  Waiter* pop_front() noexcept;
  // Unlinks and returns the waiter with `id`, or nullptr when it already left.
  Waiter* remove(std::uint64_t id) noexcept;
  // Unlinks every waiter, appending them to `out` in queue order.
  void take_all(std::vector<Waiter*>& out) noexcept;
  // Unlinks every waiter at once and gives the first, the others chained after it
  // through `next` in queue order, for complete_chain(): a wake-up of the waiters
  // that allocates nothing.
  Waiter* take_chain() noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Completes each waiter with `ec`. Call after releasing the owner's mutex.
void complete_all(std::vector<Waiter*>& waiters, std::error_code ec = {}) noexcept;
// The same for a chain from WaitQueue::take_chain().
void complete_chain(Waiter* first, std::error_code ec = {}) noexcept;

// The lockable part of every primitive's shared state. Always owned by a shared_ptr.
class WaitState {
 public:
  WaitState() = default;
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;
  // Waiters still parked here belong to tasks that can no longer run; they are dropped.
  virtual ~WaitState();

  // Called by the cancellation slot of a parked waiter. The default removes it and
  // completes it with operation_aborted; primitives that hand out ownership in order
  // override it to pass the turn on.
  virtual void cancel_waiter(std::uint64_t id);

  // Taken by every send, lock and wait of the primitive, often from many
  // workers at once, and only ever for a few instructions.
  core::AdaptiveMutex mutex;
  WaitQueue waiters;
  std::uint64_t last_waiter_id = 0;  // under mutex
};

// The waiters parked by the tasks of one execution context (one event loop of a
// runtime), kept as an Asio service of that context. Lock order: a state's mutex
// before the registry's.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context);
  ~WaiterRegistry() override;

  // Adds `w`, which is parked on `owner`.
  void link(Waiter* w, const std::shared_ptr<WaitState>& owner);
  void unlink(Waiter* w) noexcept;

  // Destroys every waiter parked here, and with it the suspended task that waits (its
  // frame may hold the very primitive it waits on, a cycle nothing else breaks). Only
  // once the context's threads have stopped; a waiter that another thread is
  // completing right now is left to that thread.
  void abandon() noexcept;

  // Asio calls this when the context itself is destroyed.
  void shutdown() override { abandon(); }

 private:
  std::mutex mutex_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// The registry of the context `ex` runs its handlers on.
template <class Executor>
WaiterRegistry& registry_of(const Executor& ex) {
  if constexpr (asio::execution::is_executor<Executor>::value) {
    return asio::use_service<WaiterRegistry>(asio::query(ex, asio::execution::context));
  } else {
    return asio::use_service<WaiterRegistry>(ex.context());
  }
}

template <class Handler, class Executor>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler h, Executor ex) : handler_(std::move(h)), executor_(std::move(ex)) {}

  void complete(std::error_code ec) override {
    Handler h = std::move(handler_);
    Executor ex = std::move(executor_);
    delete this;
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  Executor executor_;
};

// Stands for "no fallback executor": the handler must bring its own.
struct NoFallback {};

template <class Executor>
concept WaitExecutor =
    asio::execution::is_executor<Executor>::value || asio::is_executor<Executor>::value;

template <class Handler>
concept HasOwnExecutor = !requires {
  typename asio::associated_executor<Handler>::asio_associated_executor_is_unspecialised;
};

// Where a waiter's handler runs: its associated executor, else `fallback`.
template <class Handler, class Fallback>
auto waiter_executor(const Handler& handler, const Fallback& fallback) {
  if constexpr (std::is_same_v<Fallback, NoFallback>) {
    static_assert(
        HasOwnExecutor<Handler>,
        "this wait's handler has no executor of its own: pass the waiting task's executor");
    return asio::get_associated_executor(handler);
  } else {
    return asio::get_associated_executor(handler, fallback);
  }
}

struct CancelWaiter {
  std::shared_ptr<WaitState> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      state->cancel_waiter(id);
    }
  }
};

// Waits on `state`. Under state->mutex, `ready()` is asked first: true completes the
// operation at once (after the lock is released); false parks the caller until a
// notifier completes it. `ready` may claim what it checks (a lock, a permit).
// Either way the handler runs through waiter_executor(handler, fallback).
// Signature: void(std::error_code).
template <class Fallback, class Ready, class Token>
auto async_wait_via(Fallback fallback, std::shared_ptr<WaitState> state, int kind, Ready ready,
                    Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, Fallback fb, std::shared_ptr<WaitState> st, int k, Ready r) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = waiter_executor(handler, fb);
        std::unique_lock lock(st->mutex);
        if (r()) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
          return;
        }
        WaiterRegistry& registry = registry_of(ex);
        auto* node =
            new HandlerWaiter<decltype(handler), decltype(ex)>(std::move(handler), std::move(ex));
        node->id = ++st->last_waiter_id;
        node->kind = k;
        const std::uint64_t id = node->id;
        st->waiters.push_back(node);
        registry.link(node, st);
        // Emplacing under the lock is safe: the slot is only emitted on the waiting
        // task's strand, which is running this initiation.
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter>(CancelWaiter{st, id});
        }
      },
      token, std::move(fallback), std::move(state), kind, std::move(ready));
}

// As above for a handler that brings its executor (asio::use_awaitable does).
template <class Ready, class Token>
auto async_wait(std::shared_ptr<WaitState> state, int kind, Ready ready, Token&& token) {
  return async_wait_via(NoFallback{}, std::move(state), kind, std::move(ready),
                        std::forward<Token>(token));
}

// As above; a handler without an executor of its own runs on `ex`.
template <WaitExecutor Executor, class Ready, class Token>
auto async_wait(const Executor& ex, std::shared_ptr<WaitState> state, int kind, Ready ready,
                Token&& token) {
  return async_wait_via(ex, std::move(state), kind, std::move(ready), std::forward<Token>(token));
}

}  // namespace tarvo::async::detail
