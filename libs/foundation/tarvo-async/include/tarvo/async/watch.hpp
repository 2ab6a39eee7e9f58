#pragma once
// Watch<T>: one value with a version; receivers learn that it changed, not every change.
//
//   auto [tx, rx] = Watch<std::uint32_t>::create(0);
//   tx.send(3);                           // never waits
//   if (co_await rx.changed()) use(rx.borrow_and_update());
//
// - Each send stores the value and moves the version on; changes coalesce: a receiver
//   that looks late sees one change and the newest value.
// - A new receiver (create(), subscribe(), a copy of a receiver) counts the value present
//   at that moment as seen (a copy keeps the seen version of its original).
// - When the sender is gone, a change not yet seen is still delivered once; after that
//   changed() gives false (closed).

#include "tarvo/async/detail/wait.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvo::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
class WatchState final : public WaitState {
 public:
  explicit WatchState(T initial) : value(std::move(initial)) {}
  // All under mutex.
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { add(); }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
  }

  bool valid() const noexcept { return state_ != nullptr; }

  // Waits for a version this receiver has not seen and marks it seen: true. False when
  // the sender is gone and every change was seen. Cancellable (throws
  // asio::system_error(operation_aborted); nothing is marked seen then).
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) {
          co_return false;
        }
      }
      detail::WatchState<T>* raw = state_.get();
      const std::uint64_t seen = seen_;
      co_await detail::async_wait(
          state_, 0, [raw, seen] { return raw->version != seen || !raw->sender_alive; },
          asio::use_awaitable);
    }
  }

  // A copy of the current value; marks nothing seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether a version not yet seen is there (also after the sender is gone).
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend struct Watch;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : state_(std::move(st)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  void add() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Closes the watch: receivers get a last unseen change, then false from changed().
  ~WatchSender() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  // Stores `value` as a new version and wakes the receivers; never waits. Stores it
  // even without receivers (a later subscriber counts it as seen). Gives the number of
  // receivers at that moment.
  std::size_t send(T value) const {
    std::vector<detail::Waiter*> wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      receivers = state_->receivers;
      state_->waiters.take_all(wake);
    }
    detail::complete_all(wake);
    return receivers;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A new receiver; the current value counts as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  template <class U>
  friend struct Watch;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : state_(std::move(st)) {}
  void release() {
    if (!state_) {
      return;
    }
    std::vector<detail::Waiter*> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->waiters.take_all(wake);
    }
    detail::complete_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;

  // A watch holding `initial` (version 0, counted as seen by the first receiver).
  static std::pair<Sender, Receiver> create(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    Sender tx(st);
    Receiver rx(st);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace tarvo::async
