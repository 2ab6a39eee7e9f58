#include "tarvo/async/mutex.hpp"

#include "tarvo/async/detail/wait.hpp"

#include <asio/use_awaitable.hpp>

namespace tarvo::async {

namespace detail {

// The lock is handed over, never released in between: unlocking with waiters queued
// keeps `locked` set and completes the first waiter, which then owns it.
class MutexState final : public WaitState {
 public:
  bool locked = false;  // under mutex

  void unlock() {
    Waiter* next = nullptr;
    {
      std::lock_guard lock(mutex);
      next = waiters.pop_front();
      if (next == nullptr) {
        locked = false;
      }
    }
    if (next != nullptr) {
      next->complete({});
    }
  }
};

}  // namespace detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (state_) {
    state_->unlock();
    state_.reset();
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  std::shared_ptr<detail::MutexState> st = state_;
  detail::MutexState* raw = st.get();
  // A waiter that completes without error owns the lock (handed over by unlock()).
  co_await detail::async_wait(
      st, 0,
      [raw] {
        if (raw->locked) {
          return false;
        }
        raw->locked = true;
        return true;
      },
      asio::use_awaitable);
  co_return AsyncMutexGuard(std::move(st));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) {
    return std::nullopt;
  }
  state_->locked = true;
  return AsyncMutexGuard(state_);
}

}  // namespace tarvo::async
