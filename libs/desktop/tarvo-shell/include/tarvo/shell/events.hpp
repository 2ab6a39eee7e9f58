#pragma once
// Events towards the page. Any thread emits; the shell's main loop takes what
// is queued in batches and hands each batch to the page in one go.
//
// The queue is bounded: an emitter that finds it full waits for room (a task
// is suspended, its worker stays free), so a slow page slows no device
// without a wait of its own and memory stays flat whatever the load.
// Events whose name no listener of the page listens to are not queued at all.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo/async/semaphore.hpp"
#include "tarvo/core/result.hpp"

namespace tarvo::shell {

// At least one character, and only letters, digits, '-', '/', ':' and '_'
// (ASCII).
bool is_valid_event_name(std::string_view name);

struct EmitError {
  enum class Kind : std::uint8_t {
    // "invalid event name `{}`: only letters, digits, '-', '/', ':' and '_' are allowed"
    InvalidName,
    Full,  // try_emit only: "the event queue towards the page is full"
  };
  Kind kind = Kind::InvalidName;
  std::string message;
  bool operator==(const EmitError&) const = default;
};

// The InvalidName error for `name`.
EmitError invalid_event_name(std::string_view name);

// One event on its way: its name and its payload as compact JSON text.
struct QueuedEvent {
  std::string name;
  std::string payload;
};

// The bounded queue between the emitters and the page. The shell owns one.
class EventQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit EventQueue(std::size_t capacity = kDefaultCapacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Called, on the emitting thread and without any lock held, when an event
  // enters the queue and the consumer has not been woken for what is queued
  // (a wake-up holds until a take empties the queue; after take_and_return(),
  // until a take finds it empty): once per batch, however many events follow
  // before the consumer runs. Also once
  // when the queue fills up while a consumer that comes back by itself
  // (take_and_return()) is away: its emitters wait from then on, and it may
  // want to come sooner. And once on hurry().
  void set_wakeup(std::function<void()> wakeup);

  // An emitter's records pile up behind the queue and will soon be lost:
  // the consumer is woken, and hurried() tells it to cut a long rest short, until its
  // next take. From any thread; calls after the first before that take do
  // nothing.
  void hurry();
  bool hurried() const;

  // The names the page listens to (a name listened to several times counts
  // once per listen() until as many unlisten()s). Main thread.
  void listen(std::string_view name);
  void unlisten(std::string_view name);
  bool is_listened(std::string_view name) const;
  // The page went away: no name is listened any more and what was queued is
  // dropped (its emitters get their room back).
  void reset();

  // Waits for room, then queues. An event nobody listens to is accepted and
  // dropped at once. A task that was aborted queues nothing: the wait ends it
  // (asio::system_error with operation_aborted), even when the abort came
  // while the room was being handed to it.
  asio::awaitable<Result<void, EmitError>> emit(std::string name, std::string payload);
  // As emit() for each event in turn, in order, with one lock and one
  // wake-up per run of events that found room: an emitter with many events
  // pays for the queue once, not once per event. The events queued before a
  // wait for room go to the consumer before the wait.
  asio::awaitable<Result<void, EmitError>> emit_many(std::vector<QueuedEvent> events);
  // Queues without waiting; Full when there is no room.
  Result<void, EmitError> try_emit(std::string name, std::string payload);

  // Everything queued, in the order queued; frees the room it held. The next
  // event queued after this wakes the consumer again.
  std::vector<QueuedEvent> take_all();
  // The oldest `most` events, as take_all() when that is all there is. When
  // more are queued, the rest stays and nothing wakes the consumer for it:
  // it is the consumer's to come back for.
  std::vector<QueuedEvent> take(std::size_t most);
  // As take(), for a consumer that comes back by itself after it has handled
  // what it took: the events queued meanwhile do not wake it. A take that
  // finds nothing leaves the next event to wake it again.
  std::vector<QueuedEvent> take_and_return(std::size_t most);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const;

 private:
  struct Slot {
    QueuedEvent event;
    async::SemaphorePermit room;
  };
  // Queues the events of `run` that are still listened to, in order, under
  // one lock; gives the wake-up to call when they start a batch. What was
  // not queued stays in `run`, and with it its room.
  std::function<void()> push(std::span<Slot> run);
  std::vector<QueuedEvent> take_from(std::size_t most, bool consumer_returns);

  const std::size_t capacity_;
  async::Semaphore room_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;                           // under mutex_
  std::multiset<std::string, std::less<>> listened_;  // under mutex_
  bool take_pending_ = false;                         // under mutex_
  bool returns_ = false;          // under mutex_: the last take was take_and_return()
  bool woke_full_ = false;        // under mutex_: woken for a full queue since the last take
  bool hurried_ = false;          // under mutex_: hurry() since the last take
  std::function<void()> wakeup_;  // under mutex_
};

// The application's handle on the shell: emits events to every web view.
// Cheap to copy; usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  // Checks the name, then queues the payload (compact JSON text), waiting for
  // room when the queue is full.
  asio::awaitable<Result<void, EmitError>> emit(std::string name, std::string payload) const;
  // The same without waiting: Full when there is no room.
  Result<void, EmitError> try_emit(std::string name, std::string payload) const;
  // Many events in order (see EventQueue::emit_many). A bad name refuses the
  // whole batch: nothing of it is queued.
  asio::awaitable<Result<void, EmitError>> emit_many(std::vector<QueuedEvent> events) const;
  // EventQueue::hurry().
  void hurry() const { queue_->hurry(); }

  const std::shared_ptr<EventQueue>& queue() const noexcept { return queue_; }

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace tarvo::shell
