/*
 * An asynchronous reader-writer lock for asio coroutines, with all state in a shared RwLockState
 * so that guards and suspended tasks keep it alive. Tasks that cannot take their hold at once
 * queue in arrival order as Reader or Writer waiters. Releasing a guard or cancelling a waiter
 * runs grant_locked, which admits waiters from the front of the queue. The try_ and await paths
 * refuse whenever anyone is queued, so a newcomer never overtakes a waiter.
 */
#include "tarvo/async/rwlock.hpp"

#include "tarvo/async/detail/wait.hpp"

#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <vector>

namespace tarvo::async {

namespace detail {

enum WaiterKind : int { Reader = 0, Writer = 1 };

// Holds are handed to waiters in arrival order: a waiter completing without error
// already owns its hold, counted by whoever let it in.
class RwLockState final : public WaitState {
 public:
  // Under mutex.
  std::size_t readers = 0;
  bool writer = false;

  // Lets in what the front of the queue may now have; collects them into `out`.
  void grant_locked(std::vector<Waiter*>& out) {
    // Example: with no holder and a queue of R, R, W, R, both readers are admitted (readers
    // becomes 2) and the loop stops at W, so the last R waits behind the writer.
    while (Waiter* w = waiters.front()) {
      if (w->kind == Writer) {
        // A writer needs the lock wholly free; otherwise it and everything behind it stay queued.
        if (writer || readers != 0) {
          return;
        }
        writer = true;
        out.push_back(waiters.pop_front());
        return;
      }
      if (writer) {
        return;
      }
      ++readers;
      out.push_back(waiters.pop_front());
    }
  }

  void unlock_shared() {
    std::vector<Waiter*> wake;
    {
      std::lock_guard lock(mutex);
      --readers;
      grant_locked(wake);
    }
    // Waiters are completed only after the mutex is released, here and in the other two paths.
    complete_all(wake);
  }

  void unlock_exclusive() {
    std::vector<Waiter*> wake;
    {
      std::lock_guard lock(mutex);
      writer = false;
      grant_locked(wake);
    }
    complete_all(wake);
  }

  // A cancelled waiter may have been what held the ones behind it back.
  void cancel_waiter(std::uint64_t id) override {
    std::vector<Waiter*> wake;
    Waiter* gone = nullptr;
    {
      std::lock_guard lock(mutex);
      gone = waiters.remove(id);
      if (gone != nullptr) {
        // Example: a queue of W, R while one reader holds; if W is cancelled, R is admitted next
        // to the holder.
        grant_locked(wake);
      }
    }
    if (gone != nullptr) {
      gone->complete(asio::error::operation_aborted);
    }
    complete_all(wake);
  }
};

}  // namespace detail

AsyncReadGuard& AsyncReadGuard::operator=(AsyncReadGuard&& o) noexcept {
  if (this != &o) {
    // Drops any hold this guard already has before taking o's state.
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncReadGuard::unlock() noexcept {
  if (state_) {
    state_->unlock_shared();
    // Clearing state_ makes a second unlock do nothing.
    state_.reset();
  }
}

AsyncWriteGuard& AsyncWriteGuard::operator=(AsyncWriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncWriteGuard::unlock() noexcept {
  if (state_) {
    state_->unlock_exclusive();
    state_.reset();
  }
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncReadGuard> AsyncRwLock::lock_shared() {
  // The copy keeps the state alive while the task is suspended, even if the AsyncRwLock goes.
  std::shared_ptr<detail::RwLockState> st = state_;
  detail::RwLockState* raw = st.get();
  co_await detail::async_wait(
      st, detail::Reader,
      [raw] {
        // Any queued waiter, even a reader, makes this task queue too, so arrival order holds.
        if (raw->writer || !raw->waiters.empty()) {
          return false;
        }
        ++raw->readers;
        return true;
      },
      asio::use_awaitable);
  co_return AsyncReadGuard(std::move(st));
}

asio::awaitable<AsyncWriteGuard> AsyncRwLock::lock() {
  std::shared_ptr<detail::RwLockState> st = state_;
  detail::RwLockState* raw = st.get();
  co_await detail::async_wait(
      st, detail::Writer,
      [raw] {
        if (raw->writer || raw->readers != 0 || !raw->waiters.empty()) {
          return false;
        }
        raw->writer = true;
        return true;
      },
      asio::use_awaitable);
  co_return AsyncWriteGuard(std::move(st));
}

std::optional<AsyncReadGuard> AsyncRwLock::try_lock_shared() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || !state_->waiters.empty()) {
    return std::nullopt;
  }
  ++state_->readers;
  return AsyncReadGuard(state_);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || state_->readers != 0 || !state_->waiters.empty()) {
    return std::nullopt;
  }
  state_->writer = true;
  return AsyncWriteGuard(state_);
}

}  // namespace tarvo::async
