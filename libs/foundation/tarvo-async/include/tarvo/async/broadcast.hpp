#pragma once
// Broadcast<T>: a bounded many-to-many channel whose senders never wait.
//
//   auto [tx, rx] = Broadcast<Event>::create(256);
//   tx.send(event);                       // never waits; dropped when nobody listens
//   tx.send_with([&](Event& e) { ... });  // the same, written in place into the channel
//   auto r = co_await rx.recv();          // Result<Event, RecvError>
//   auto b = co_await rx.recv_many(64);   // Result<std::span<Event>, RecvError>
//   co_await rx.ready(); rx.try_recv_many(64);  // the same, for a consumer that paces itself
//   rx.skip_to_newest(16);                // lets go of all but the newest 16 records held
//
// - The channel holds at most the last `capacity` records. A record sent while no
//   receiver exists is dropped.
// - A receiver sees only records sent after it was subscribed (create(), subscribe() on
//   a sender, resubscribe() on a receiver).
// - A receiver that fell more than `capacity` records behind gets RecvError Lagged with
//   the number it missed, once, and then goes on with the oldest record still held.
// - RecvError Closed comes only after the receiver has drained every record held for it
//   and every sender is gone.
// - Records are copied to each receiver (the last one to take a record gets it moved);
//   T must be copyable.
//
// What keeps a channel small: it holds a record only until every receiver that was
// subscribed when it was sent has taken it (or until it is overwritten), and its
// storage grows with the records it holds, up to `capacity`, and shrinks again as they
// are taken, down to a few empty slots (none before the first record, and none once
// the last receiver is gone). A channel nobody reads from, or whose receivers keep up,
// holds next to nothing, however large its capacity.
//
// What keeps a busy channel cheap: a receiver parks only when nothing is left
// for it, and a send wakes the receivers parked at that moment, once (a
// receiver already woken is not woken again by the sends that follow before
// it runs); recv_many() then takes everything queued at once.

#include "tarvo/async/detail/wait.hpp"
#include "tarvo/async/ready_set.hpp"
#include "tarvo/core/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <new>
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
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // The records held: numbers low <= n < tail, each with the count of receivers that
  // have yet to take it. That count never falls from one record to the next (every
  // receiver takes its records in order, and one counted for a record is counted for
  // every later one), so the records every receiver has taken are always the oldest,
  // and go at once. A receiver whose next record is below `low` lost the records in
  // between to overwriting: it lagged.
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
  };

  // The room a ring keeps once a record was sent while a receiver listens: a
  // trickle of records (one a tick) goes through these few empty slots, where
  // a ring that went to nothing after each record would be allocated and freed
  // again for every one. The slots hold no record, and so no record's buffers.
  static constexpr std::size_t kLeastRoom = 4;

  // All under mutex. Record n lives in ring[(first + (n - low)) & (ring.size() - 1)];
  // the ring's size is a power of two, grown and shrunk with the records held.
  const std::size_t capacity;
  std::vector<Slot> ring;
  std::size_t first = 0;
  std::uint64_t low = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // A one-shot notice, from the send that makes the channel hold `count`
  // records, to the consumer that armed it (BroadcastReceiver::notify_when_holding).
  struct LevelNotice {
    ReadySet set;
    std::uint64_t key = 0;
    std::size_t count = 0;
  };
  std::optional<LevelNotice> level;  // under mutex

  std::size_t held() const noexcept { return static_cast<std::size_t>(tail - low); }

  // Under mutex: the level notice that the record just pushed set off, if any.
  std::optional<LevelNotice> take_level_locked() noexcept {
    std::optional<LevelNotice> fired;
    if (level && held() >= level->count) fired.swap(level);
    return fired;
  }

  Slot& at(std::uint64_t n) noexcept {
    return ring[(first + static_cast<std::size_t>(n - low)) & (ring.size() - 1)];
  }

  bool readable_locked(std::uint64_t next) const noexcept { return next < tail || senders == 0; }

  // Under mutex, with at least one receiver: a new record written by `write` into
  // its (empty) slot, counted for every receiver. A full channel lets its oldest
  // record go.
  template <class Write>
  void push_locked(Write&& write) {
    if (held() == capacity) {
      at(low).value.reset();
      first = (first + 1) & (ring.size() - 1);
      ++low;
    }
    if (held() == ring.size()) {
      resize_ring(std::max<std::size_t>(kLeastRoom, ring.size() * 2));
    }
    Slot& slot = at(tail);
    try {
      write(slot.value);
    } catch (...) {
      slot.value.reset();
      throw;
    }
    slot.unread = receivers;
    ++tail;
  }

  // Under mutex: `next` lagged behind the records held, or has nothing to take.
  std::optional<RecvError> nothing_to_take_locked(std::uint64_t& next) const noexcept {
    if (next < low) {
      const std::uint64_t missed = low - next;
      next = low;
      return RecvError{RecvError::Kind::Lagged, missed};
    }
    if (next == tail) {
      return RecvError{senders == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty, 0};
    }
    return std::nullopt;
  }

  // Under mutex: record `n` for one receiver, moved out when it is the last to take it.
  template <class Out>
  void take_one_locked(std::uint64_t n, Out&& out) {
    Slot& slot = at(n);
    if (slot.unread == 1) {
      out(std::move(*slot.value));
    } else {
      out(static_cast<const T&>(*slot.value));
    }
    --slot.unread;
  }

  // Under mutex: Lagged (once) or Closed as take_locked() gives them, else up to `max`
  // records (at least one; Empty when there is none yet) in place of batch's contents.
  tarvo::Result<std::size_t, RecvError> take_many_locked(std::uint64_t& next, std::vector<T>& batch,
                                                         std::size_t max) {
    if (auto none = nothing_to_take_locked(next)) {
      return tl::unexpected(*none);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tail - next, max));
    batch.clear();
    batch.reserve(n);
    // `next` follows each record taken: a copy that throws leaves the counts
    // and the receiver's place in step.
    for (std::size_t i = 0; i < n; ++i) {
      take_one_locked(next, [&batch](auto&& v) { batch.push_back(std::forward<decltype(v)>(v)); });
      ++next;
    }
    release_taken_locked();
    return n;
  }

  tarvo::Result<T, RecvError> take_locked(std::uint64_t& next) {
    if (auto none = nothing_to_take_locked(next)) {
      return tl::unexpected(*none);
    }
    std::optional<T> value;
    take_one_locked(next, [&value](auto&& v) { value.emplace(std::forward<decltype(v)>(v)); });
    ++next;
    release_taken_locked();
    return std::move(*value);
  }

  // Under mutex: the records held for a receiver whose next record is `next`.
  std::size_t held_for_locked(std::uint64_t next) const noexcept {
    return static_cast<std::size_t>(tail - std::max(next, low));
  }

  // Under mutex: the receiver whose next record is `next` lets go of all but the
  // newest `keep` of the records held for it, as if it had taken them; gives how
  // many it let go. A lag not yet reported is then no longer reported.
  std::size_t skip_locked(std::uint64_t& next, std::size_t keep) noexcept {
    const std::uint64_t from = std::max(next, low);
    if (tail - from <= keep) return 0;
    const std::uint64_t to = tail - keep;
    for (std::uint64_t n = from; n < to; ++n) --at(n).unread;
    next = to;
    release_taken_locked();
    return static_cast<std::size_t>(to - from);
  }

  // Under mutex: lets go of the oldest records that every receiver has taken, and of
  // storage the records held no longer need.
  void release_taken_locked() noexcept {
    while (low < tail && at(low).unread == 0) {
      at(low).value.reset();
      first = (first + 1) & (ring.size() - 1);
      ++low;
    }
    if (held() == 0 && receivers == 0) {
      // Nobody left to send to: the storage goes too.
      std::vector<Slot>().swap(ring);
      first = 0;
    } else if (ring.size() > kLeastRoom && held() <= ring.size() / 4) {
      try {
        resize_ring(std::max(kLeastRoom, std::bit_ceil(2 * held())));
      } catch (const std::bad_alloc&) {
        // No room for a smaller ring right now: the larger one stays.
      }
    }
  }

  // Under mutex: the records held, moved in order into a ring of `size` slots.
  void resize_ring(std::size_t size) {
    assert(std::has_single_bit(size) && size >= held());
    std::vector<Slot> grown(size);
    for (std::uint64_t n = low; n < tail; ++n) {
      Slot& from = at(n);
      Slot& to = grown[static_cast<std::size_t>(n - low)];
      to.value = std::move(from.value);
      to.unread = from.unread;
    }
    ring.swap(grown);
    first = 0;
  }

  // A receiver whose next record is `next` goes: it takes nothing more.
  void drop_receiver(std::uint64_t next) {
    std::optional<LevelNotice> gone;
    std::lock_guard lock(mutex);
    --receivers;
    if (receivers == 0) gone.swap(level);
    for (std::uint64_t n = std::max(next, low); n < tail; ++n) {
      --at(n).unread;
    }
    release_taken_locked();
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
      // Nothing to read, maybe for long: the last batch's records go now.
      let_go_of_batch();
      detail::BroadcastState<T>* raw = state_.get();
      const std::uint64_t next = next_;
      co_await detail::async_wait(
          state_, 0, [raw, next] { return raw->readable_locked(next); }, asio::use_awaitable);
    }
  }

  // Completes once this receiver has something to take (a record, a lag or the
  // close), taking nothing. Cancellable. A consumer that paces itself waits here,
  // and then for its own pause only when the records came sooner than that.
  asio::awaitable<void> ready() {
    assert(state_);
    detail::BroadcastState<T>* raw = state_.get();
    const std::uint64_t next = next_;
    {
      std::lock_guard lock(state_->mutex);
      if (raw->readable_locked(next)) {
        co_return;
      }
    }
    let_go_of_batch();
    co_await detail::async_wait(
        state_, 0, [raw, next] { return raw->readable_locked(next); }, asio::use_awaitable);
  }

  // Lists `key` in `set` once this receiver has something to take (a record, a
  // lag or the close): at once when it has, else from the send or the close
  // that brings it. One-shot: arm it again after taking what is there. A
  // consumer of many receivers waits on the set instead of on each of them,
  // and takes with try_recv_many().
  void notify_when_ready(const ReadySet& set, std::uint64_t key) {
    assert(state_);
    bool now = false;
    {
      std::lock_guard lock(state_->mutex);
      now = state_->readable_locked(next_);
      if (!now) {
        auto* notice = new detail::ReadyNotice(set, key);
        notice->id = ++state_->last_waiter_id;
        state_->waiters.push_back(notice);
      }
    }
    if (now) {
      set.notify(key);
    } else {
      // Nothing to take, maybe for long: the last batch's records go now.
      let_go_of_batch();
    }
  }

  // Lists `key` in `set` once the channel holds `count` records (or more) that
  // some receiver has yet to take: at once when it does, else from the send
  // that brings it there. One-shot, and one per channel: a later arming, from
  // any receiver, takes the place of one not yet set off. A consumer that
  // paces itself learns so that it falls behind before it loses records.
  void notify_when_holding(const ReadySet& set, std::uint64_t key, std::size_t count) {
    assert(state_);
    bool now = false;
    {
      std::lock_guard lock(state_->mutex);
      now = state_->held() >= count;
      if (now) {
        state_->level.reset();
      } else {
        state_->level = typename detail::BroadcastState<T>::LevelNotice{set, key, count};
      }
    }
    if (now) set.notify(key);
  }

  // The records held for this receiver: what its next takes would give.
  std::size_t held() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->held_for_locked(next_);
  }

  // Lets go of all but the newest `keep` records held for this receiver, as a
  // receiver that lagged would have lost them (but the loss is not reported):
  // for a consumer that no longer needs what is old. Gives how many went; their
  // storage goes with them once no other receiver needs them.
  std::size_t skip_to_newest(std::size_t keep) {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->skip_locked(next_, keep);
  }

  // As recv_many() without waiting: Empty when nothing is there yet.
  tarvo::Result<std::span<T>, RecvError> try_recv_many(std::size_t max) {
    assert(state_);
    if (max == 0) {
      max = 1;
    }
    tarvo::Result<std::size_t, RecvError> r = 0;
    {
      std::lock_guard lock(state_->mutex);
      r = state_->take_many_locked(next_, batch_, max);
    }
    if (!r) {
      return tl::unexpected(r.error());
    }
    return std::span<T>(batch_.data(), *r);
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
      state_->drop_receiver(next_);
      state_.reset();
    }
  }

  // The records of the last batch go, and with them their buffers. The room of a
  // small batch stays for the next one: a receiver of a trickle would otherwise
  // allocate it again for every record.
  void let_go_of_batch() noexcept {
    if (batch_.capacity() <= kKeptBatchRoom) {
      batch_.clear();
    } else {
      std::vector<T>().swap(batch_);
    }
  }

  static constexpr std::size_t kKeptBatchRoom = 4;

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::vector<T> batch_;  // recv_many()'s records, until its next call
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
    return push([&value](std::optional<T>& slot) { slot.emplace(std::move(value)); });
  }

  // As send(), the record written by `fill(T&)` into a default T in the channel's
  // own slot, so that nothing is built when nobody listens. Called under the
  // channel's lock: keep it short, and make it wait for nothing.
  template <class Fill>
  std::size_t send_with(Fill&& fill) const {
    return push([&fill](std::optional<T>& slot) { fill(slot.emplace()); });
  }

  // A receiver that sees records sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // The records held for receivers that have yet to take them, and the records the
  // channel has room for at the moment (its storage), for tests and diagnosis.
  std::size_t held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held();
  }
  std::size_t room() const {
    std::lock_guard lock(state_->mutex);
    return state_->ring.size();
  }

 private:
  template <class U>
  friend struct Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : state_(std::move(st)) {
    add();
  }

  template <class Write>
  std::size_t push(Write&& write) const {
    detail::Waiter* wake = nullptr;
    std::optional<typename detail::BroadcastState<T>::LevelNotice> level;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) {
        return 0;
      }
      state_->push_locked(std::forward<Write>(write));
      wake = state_->waiters.take_chain();
      if (state_->level) level = state_->take_level_locked();
    }
    detail::complete_chain(wake);
    if (level) level->set.notify(level->key);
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
    detail::Waiter* wake = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        wake = state_->waiters.take_chain();
      }
    }
    detail::complete_chain(wake);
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
