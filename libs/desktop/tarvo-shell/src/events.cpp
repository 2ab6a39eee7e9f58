#include "tarvo/shell/events.hpp"

#include <fmt/format.h>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <iterator>
#include <limits>
#include <span>
#include <utility>

namespace tarvo::shell {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

}  // namespace

EmitError invalid_event_name(std::string_view name) {
  return EmitError{EmitError::Kind::InvalidName,
                   fmt::format("invalid event name `{}`: only letters, digits, '-', '/', ':' and "
                               "'_' are allowed",
                               name)};
}

namespace {

EmitError queue_full() {
  return EmitError{EmitError::Kind::Full, "the event queue towards the page is full"};
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

EventQueue::EventQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), room_(capacity_) {
  slots_.reserve(capacity_ < 256 ? capacity_ : 256);
}

void EventQueue::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(wakeup);
}

void EventQueue::listen(std::string_view name) {
  std::lock_guard lock(mutex_);
  listened_.emplace(name);
}

void EventQueue::unlisten(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = listened_.find(name);
  if (it != listened_.end()) listened_.erase(it);
}

bool EventQueue::is_listened(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return listened_.find(name) != listened_.end();
}

void EventQueue::reset() {
  std::vector<Slot> dropped;
  {
    std::lock_guard lock(mutex_);
    listened_.clear();
    dropped.swap(slots_);
    take_pending_ = false;
  }
  // The room goes back outside the lock: giving it back wakes an emitter.
}

void EventQueue::hurry() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (hurried_) return;
    hurried_ = true;
    wake = wakeup_;
  }
  if (wake) wake();
}

bool EventQueue::hurried() const {
  std::lock_guard lock(mutex_);
  return hurried_;
}

std::function<void()> EventQueue::push(std::span<Slot> run) {
  std::function<void()> wake;
  std::lock_guard lock(mutex_);
  bool any = false;
  for (Slot& slot : run) {
    // Checked again under the lock: the page may have gone while the
    // emitter waited for room.
    if (listened_.find(slot.event.name) == listened_.end()) continue;
    slots_.push_back(std::move(slot));
    any = true;
  }
  // The room of events not queued goes back with `run`, outside the lock.
  if (any && !take_pending_) {
    take_pending_ = true;
    wake = wakeup_;
  } else if (any && returns_ && slots_.size() >= capacity_ && !woke_full_) {
    woke_full_ = true;
    wake = wakeup_;
  }
  return wake;
}

namespace {

// An abort of the emitting task that lands while none of its waits is
// parked (the room it waited for is already on its way to it, or it was
// running) only marks the task as cancelled. Its events are not queued: an
// aborted forwarder must send the page nothing more. The room goes back.
void end_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

asio::awaitable<Result<void, EmitError>> EventQueue::emit_many(std::vector<QueuedEvent> events) {
  std::vector<Slot> run;
  run.reserve(events.size());
  auto flush = [this, &run] {
    std::function<void()> wake = push(run);
    run.clear();
    if (wake) wake();
  };
  // A name found listened before (a batch has one or few names). A copy:
  // the event's own name moves into the queue and on to the page's thread.
  std::string listened;
  for (QueuedEvent& event : events) {
    // Checked again as the events are queued.
    if (event.name != listened || listened.empty()) {
      if (!is_listened(event.name)) continue;
      listened = event.name;
    }
    std::optional<async::SemaphorePermit> room = room_.try_acquire();
    if (!room) {
      // What already has room goes first: its consumer frees the room this
      // wait is for.
      if (!run.empty()) {
        end_if_cancelled(co_await asio::this_coro::cancellation_state);
        flush();
      }
      room = co_await room_.acquire();
      if (!room) co_return Result<void, EmitError>{};
    }
    run.push_back(Slot{std::move(event), std::move(*room)});
  }
  if (!run.empty()) {
    end_if_cancelled(co_await asio::this_coro::cancellation_state);
    flush();
  }
  co_return Result<void, EmitError>{};
}

asio::awaitable<Result<void, EmitError>> EventQueue::emit(std::string name, std::string payload) {
  std::vector<QueuedEvent> one;
  one.push_back(QueuedEvent{std::move(name), std::move(payload)});
  auto r = co_await emit_many(std::move(one));
  co_return r;
}

Result<void, EmitError> EventQueue::try_emit(std::string name, std::string payload) {
  if (!is_listened(name)) return {};
  std::optional<async::SemaphorePermit> room = room_.try_acquire();
  if (!room) return tarvo::unexpected(queue_full());
  Slot slot{QueuedEvent{std::move(name), std::move(payload)}, std::move(*room)};
  std::function<void()> wake = push(std::span(&slot, 1));
  if (wake) wake();
  return {};
}

std::vector<QueuedEvent> EventQueue::take_all() {
  return take(std::numeric_limits<std::size_t>::max());
}

std::vector<QueuedEvent> EventQueue::take(std::size_t most) { return take_from(most, false); }

std::vector<QueuedEvent> EventQueue::take_and_return(std::size_t most) {
  return take_from(most, true);
}

std::vector<QueuedEvent> EventQueue::take_from(std::size_t most, bool consumer_returns) {
  std::vector<Slot> taken;
  {
    std::lock_guard lock(mutex_);
    returns_ = consumer_returns;
    woke_full_ = false;
    hurried_ = false;
    if (slots_.size() <= most) {
      taken.swap(slots_);
      // A consumer that comes back anyway is woken only once it found nothing.
      take_pending_ = consumer_returns && !taken.empty();
    } else {
      // The rest stays queued, and the take stays pending: the consumer
      // comes back for it, so the emitters need not wake it again.
      const auto end = slots_.begin() + static_cast<std::ptrdiff_t>(most);
      taken.assign(std::make_move_iterator(slots_.begin()), std::make_move_iterator(end));
      slots_.erase(slots_.begin(), end);
    }
  }
  std::vector<QueuedEvent> events;
  events.reserve(taken.size());
  for (Slot& slot : taken) events.push_back(std::move(slot.event));
  // `taken` goes here, outside the lock: its room wakes waiting emitters.
  return events;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

asio::awaitable<Result<void, EmitError>> AppHandle::emit(std::string name,
                                                         std::string payload) const {
  if (!is_valid_event_name(name)) co_return tarvo::unexpected(invalid_event_name(name));
  std::shared_ptr<EventQueue> queue = queue_;
  auto r = co_await queue->emit(std::move(name), std::move(payload));
  co_return r;
}

asio::awaitable<Result<void, EmitError>> AppHandle::emit_many(
    std::vector<QueuedEvent> events) const {
  for (const QueuedEvent& e : events) {
    if (!is_valid_event_name(e.name)) co_return tarvo::unexpected(invalid_event_name(e.name));
  }
  std::shared_ptr<EventQueue> queue = queue_;
  auto r = co_await queue->emit_many(std::move(events));
  co_return r;
}

Result<void, EmitError> AppHandle::try_emit(std::string name, std::string payload) const {
  if (!is_valid_event_name(name)) return tarvo::unexpected(invalid_event_name(name));
  return queue_->try_emit(std::move(name), std::move(payload));
}

}  // namespace tarvo::shell
