#include "tarvo/async/semaphore.hpp"

#include "tarvo/async/detail/wait.hpp"

#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

namespace tarvo::async {

namespace detail {

// Permits are handed to waiters in arrival order; a waiter completing without error
// owns one, unless the semaphore was closed (then it owns none).
class SemaphoreState final : public WaitState {
 public:
  explicit SemaphoreState(std::size_t n) : available(n) {}
  // Under mutex.
  std::size_t available;
  bool closed = false;

  void give_back() {
    Waiter* next = nullptr;
    {
      std::lock_guard lock(mutex);
      next = closed ? nullptr : waiters.pop_front();
      if (next == nullptr) {
        ++available;
      }
    }
    if (next != nullptr) {
      next->complete({});
    }
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (state_) {
    state_->give_back();
    state_.reset();
  }
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire() {
  std::shared_ptr<detail::SemaphoreState> st = state_;
  detail::SemaphoreState* raw = st.get();
  bool closed_now = false;
  bool closed_later = false;
  try {
    co_await detail::async_wait(
        st, 0,
        [raw, &closed_now] {
          if (raw->closed) {
            closed_now = true;
            return true;
          }
          if (raw->available == 0 || !raw->waiters.empty()) {
            return false;
          }
          --raw->available;
          return true;
        },
        asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::shut_down) {
      throw;
    }
    closed_later = true;
  }
  if (closed_now || closed_later) {
    co_return std::nullopt;
  }
  // Granted at once or handed over by a released permit: this task owns one.
  co_return SemaphorePermit(std::move(st));
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->available == 0 || !state_->waiters.empty()) {
    return std::nullopt;
  }
  --state_->available;
  return SemaphorePermit(state_);
}

void Semaphore::close() {
  std::vector<detail::Waiter*> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.take_all(wake);
  }
  // Waiters own nothing: tell them apart from a hand-over by the error.
  detail::complete_all(wake, asio::error::shut_down);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed ? 0 : state_->available;
}

}  // namespace tarvo::async
