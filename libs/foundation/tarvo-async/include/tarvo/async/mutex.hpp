#pragma once
// AsyncMutex: a lock whose waiters are suspended tasks, handed over in FIFO order.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();       // released when `guard` goes
//
// Unlocking passes the lock straight to the longest waiter, so a later lock() can never
// overtake an earlier one (a runtime's start and stop queue up in the order they came).
// The guard may be held across co_await; it may be released on any thread.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace tarvo::async {

namespace detail {
class MutexState;
}

class AsyncMutex;

class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : state_(std::move(o.state_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  // Releases early; the guard is empty afterwards.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::MutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock. Cancellable: a cancelled wait throws
  // asio::system_error(operation_aborted) and leaves the queue.
  asio::awaitable<AsyncMutexGuard> lock();
  // The lock when it is free and nobody waits for it; never waits.
  std::optional<AsyncMutexGuard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace tarvo::async
