#pragma once
// AsyncRwLock: readers share it, a writer excludes everyone; waiters are suspended
// tasks, never blocked worker threads.
//
//   AsyncRwLock lock;
//   { auto r = co_await lock.lock_shared(); ... }   // many at once
//   { auto w = co_await lock.lock(); ... }          // alone
//   if (auto r = lock.try_lock_shared()) { ... }    // never waits
//
// Fair: waiters are served in arrival order, so a waiting writer holds back readers that
// come after it (no writer starves); readers queued together are let in together.
// Guards may be held across co_await and released on any thread.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace tarvo::async {

namespace detail {
class RwLockState;
}

class AsyncRwLock;

class AsyncReadGuard {
 public:
  AsyncReadGuard(AsyncReadGuard&& o) noexcept : state_(std::move(o.state_)) {}
  AsyncReadGuard& operator=(AsyncReadGuard&& o) noexcept;
  AsyncReadGuard(const AsyncReadGuard&) = delete;
  AsyncReadGuard& operator=(const AsyncReadGuard&) = delete;
  ~AsyncReadGuard() { unlock(); }
  void unlock() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncReadGuard(std::shared_ptr<detail::RwLockState> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::RwLockState> state_;
};

class AsyncWriteGuard {
 public:
  AsyncWriteGuard(AsyncWriteGuard&& o) noexcept : state_(std::move(o.state_)) {}
  AsyncWriteGuard& operator=(AsyncWriteGuard&& o) noexcept;
  AsyncWriteGuard(const AsyncWriteGuard&) = delete;
  AsyncWriteGuard& operator=(const AsyncWriteGuard&) = delete;
  ~AsyncWriteGuard() { unlock(); }
  void unlock() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncWriteGuard(std::shared_ptr<detail::RwLockState> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::RwLockState> state_;
};

class AsyncRwLock {
 public:
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Shared hold. Cancellable (throws asio::system_error(operation_aborted)).
  asio::awaitable<AsyncReadGuard> lock_shared();
  // Exclusive hold. Cancellable likewise.
  asio::awaitable<AsyncWriteGuard> lock();

  // A shared hold without waiting: refused while a writer holds the lock or anyone waits.
  std::optional<AsyncReadGuard> try_lock_shared();
  // An exclusive hold without waiting: refused while anyone holds the lock or waits.
  std::optional<AsyncWriteGuard> try_lock();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace tarvo::async
