/*
 * ReadySet queues keys from notify() and wakes waiting tasks. wait() returns once a key is queued,
 * and take() moves every queued key out at once.
 */
#include "tarvo/async/ready_set.hpp"

#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace tarvo::async {

ReadySet::ReadySet() : state_(std::make_shared<detail::ReadySetState>()) {}

void ReadySet::notify(std::uint64_t key) const {
  detail::Waiter* wake = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    state_->keys.push_back(key);
    // The waiter chain is taken under the lock and completed only after it is released.
    wake = state_->waiters.take_chain();
  }
  detail::complete_chain(wake);
}

asio::awaitable<void> ReadySet::wait() const {
  detail::ReadySetState* raw = state_.get();
  co_await detail::async_wait(
      state_, 0, [raw] { return !raw->keys.empty(); }, asio::use_awaitable);
}

void ReadySet::take(std::vector<std::uint64_t>& keys) const {
  keys.clear();
  std::lock_guard lock(state_->mutex);
  // One swap hands the whole queue over. Keys may repeat, since notify() appends without checking.
  keys.swap(state_->keys);
}

}  // namespace tarvo::async
