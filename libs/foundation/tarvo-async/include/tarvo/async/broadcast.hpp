#pragma once
// Broadcast<T>: a bounded many-to-many channel whose senders never wait.
//
//   auto [tx, rx] = Broadcast<Event>::create(256);
//   tx.send(event);                       // never waits; dropped when nobody listens
//   tx.send_with([&](Event& e) { ... });  // the same, written in place into the channel
//   auto r = co_await rx.recv();          // Result<Event, RecvError>
//   auto b = co_await rx.recv_many(64);   // Result<std::span<Event>, RecvError>
//
// - The channel holds the last `capacity` records. A record sent while no receiver
//   exists is dropped.
// - A receiver sees only records sent after it was subscribed (create(), subscribe() on
//   a sender, resubscribe() on a receiver).
// - A receiver that fell more than `capacity` records behind gets RecvError Lagged with
//   the number it missed, once, and then goes on with the oldest record still held.
// - RecvError Closed comes only after the receiver has drained every record held for it
//   and every sender is gone.
// - Records are copied to each receiver; T must be copyable.
//
// What keeps a busy channel cheap: a receiver parks only when nothing is left
// for it, and a send wakes the receivers parked at that moment, once (a
// receiver already woken is not woken again by the sends that follow before
// it runs); recv_many() then takes everything queued at once. send_with() and
// recv_many() reuse the buffers of the records they overwrite, so a channel of
// records with vectors or strings allocates nothing once it has cycled.

#include <tarvo/async/detail/wait.hpp>
#include <tarvo/core/result.hpp>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarvo::async {

struct RecvError {
  enum class Kind {
    Lagged,  // `missed` records were overwritten before this receiver read them
    Closed,  // every sender is gone and nothing is left to read
    Empty,   // try_recv() only: nothing to read right now
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_empty() const noexcept { return kind == Kind::Empty; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastState final : public WaitState {
 public:
  explicit BroadcastState(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

  // All under mutex. Record number n lives in slots[n % capacity] while head <= n < tail.
  std::vector<std::optional<T>> slots;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;

  std::size_t capacity() const noexcept { return slots.size(); }

  bool readable_locked(std::uint64_t next) const noexcept { return next < tail || senders == 0; }

  // Under mutex: Lagged (once) or Closed as take_locked() gives them, else up to `max`
  // records (at least one; Empty when there is none yet) into batch[0..n).
  tarvo::Result<std::size_t, RecvError> take_many_locked(std::uint64_t& next, std::vector<T>& batch,
                                                         std::size_t max) {
    if (next < head) {
      const std::uint64_t missed = head - next;
      next = head;
      return tl::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next == tail) {
      return tl::unexpected(
          RecvError{senders == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty, 0});
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tail - next, max));
    if (batch.size() < n) {
      batch.resize(n);
    }
    // With one receiver nobody else will read these slots: swapping hands the record
    // over and leaves the batch's old buffers in the slot for the next send to reuse.
    const bool sole = receivers == 1;
    for (std::size_t i = 0; i < n; ++i) {
      T& slot = *slots[(next + i) % capacity()];
      if (sole) {
        using std::swap;
        swap(slot, batch[i]);
      } else {
        batch[i] = slot;
      }
    }
    next += n;
    return n;
  }

  tarvo::Result<T, RecvError> take_locked(std::uint64_t& next) {
    if (next < head) {
      const std::uint64_t missed = head - next;
      next = head;
      return tl::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next < tail) {
      T value = *slots[next % capacity()];
      ++next;
      return value;
    }
    if (senders == 0) {
      return tl::unexpected(RecvError{RecvError::Kind::Closed, 0});
    }
    return tl::unexpected(RecvError{RecvError::Kind::Empty, 0});
  }

  void drop_receiver() {
    std::lock_guard lock(mutex);
    if (--receivers == 0) {
      // Nobody can read what is held any more: let it go now.
      for (auto& s : slots) {
        s.reset();
      }
      head = tail;
    }
  }

  // Registers a receiver; gives the number of the first record it will see.
  std::uint64_t add_receiver() {
    std::lock_guard lock(mutex);
    ++receivers;
    return tail;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_), batch_(std::move(o.batch_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      next_ = o.next_;
      batch_ = std::move(o.batch_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  // The next record, or Lagged / Closed (see the header comment). Cancellable: a
  // cancelled wait throws asio::system_error(operation_aborted) and loses no record.
  asio::awaitable<tarvo::Result<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || !r.error().is_empty()) {
        co_return r;
      }
      detail::BroadcastState<T>* raw = state_.get();
      const std::uint64_t next = next_;
      co_await detail::async_wait(
          state_, 0, [raw, next] { return raw->readable_locked(next); }, asio::use_awaitable);
    }
  }

  // Every record held for this receiver, up to `max` (at least 1), in order; waits
  // while there is none. Lagged and Closed come exactly as from recv(), and a
  // cancelled wait loses no record. The span is this receiver's own buffer: it
  // holds the records until the next call of recv_many().
  asio::awaitable<tarvo::Result<std::span<T>, RecvError>> recv_many(std::size_t max) {
    if (max == 0) {
      max = 1;
    }
    for (;;) {
      tarvo::Result<std::size_t, RecvError> r = 0;
      {
        assert(state_);
        std::lock_guard lock(state_->mutex);
        r = state_->take_many_locked(next_, batch_, max);
      }
      if (r) {
        co_return std::span<T>(batch_.data(), *r);
      }
      if (!r.error().is_empty()) {
        co_return tl::unexpected(r.error());
      }
      detail::BroadcastState<T>* raw = state_.get();
      const std::uint64_t next = next_;
      co_await detail::async_wait(
          state_, 0, [raw, next] { return raw->readable_locked(next); }, asio::use_awaitable);
    }
  }

  // As recv() without waiting: Empty when nothing is there yet.
  tarvo::Result<T, RecvError> try_recv() {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->take_locked(next_);
  }

  // A new receiver of the same channel that sees records sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend struct Broadcast;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st)
      : state_(std::move(st)), next_(state_->add_receiver()) {}
  void release() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::vector<T> batch_;  // recv_many()'s records, their buffers reused from call to call
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  // The last sender to go closes the channel: its receivers drain, then see Closed.
  ~BroadcastSender() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  // Appends `value` for every current receiver and wakes them; never waits. Gives the
  // number of receivers it was queued for: 0 means it was dropped.
  std::size_t send(T value) const {
    return push([&value](std::optional<T>& slot) { slot = std::move(value); });
  }

  // As send(), the record written by `fill(T&)` into the channel's own slot, which
  // holds an older record (or a default T): fill must set every field, and the
  // slot's vectors and strings keep their storage. Called under the channel's lock,
  // and only when somebody listens: keep it short, and make it wait for nothing.
  template <class Fill>
  std::size_t send_with(Fill&& fill) const {
    return push([&fill](std::optional<T>& slot) {
      if (!slot) {
        slot.emplace();
      }
      fill(*slot);
    });
  }

  // A receiver that sees records sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend struct Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : state_(std::move(st)) {
    add();
  }

  template <class Write>
  std::size_t push(Write&& write) const {
    std::vector<detail::Waiter*> wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) {
        return 0;
      }
      write(state_->slots[state_->tail % state_->capacity()]);
      ++state_->tail;
      if (state_->tail - state_->head > state_->capacity()) {
        ++state_->head;
      }
      if (!state_->waiters.empty()) {
        state_->waiters.take_all(wake);
      }
    }
    if (!wake.empty()) {
      detail::complete_all(wake);
    }
    return receivers;
  }

  void add() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  void release() {
    if (!state_) {
      return;
    }
    std::vector<detail::Waiter*> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->waiters.take_all(wake);
      }
    }
    detail::complete_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
struct Broadcast {
  using Sender = BroadcastSender<T>;
  using Receiver = BroadcastReceiver<T>;

  // A channel holding the last `capacity` records (at least 1), with its first sender
  // and a first receiver. Drop the receiver at once when records should be dropped
  // until somebody subscribes.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
    Sender tx(st);
    Receiver rx(st);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace tarvo::async
