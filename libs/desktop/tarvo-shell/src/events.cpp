#include "tarvo/shell/events.hpp"

#include <fmt/format.h>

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

std::function<void()> EventQueue::push(QueuedEvent event, async::SemaphorePermit room) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock: the page may have gone while the emitter
    // waited for room.
    if (listened_.find(event.name) == listened_.end()) return {};
    slots_.push_back(Slot{std::move(event), std::move(room)});
    if (!take_pending_) {
      take_pending_ = true;
      wake = wakeup_;
    }
    return wake;
  }
}

asio::awaitable<Result<void, EmitError>> EventQueue::emit(std::string name, std::string payload) {
  if (!is_listened(name)) co_return Result<void, EmitError>{};
  std::optional<async::SemaphorePermit> room = room_.try_acquire();
  if (!room) {
    room = co_await room_.acquire();
    // The queue is never closed; an empty permit would mean it is going away.
    if (!room) co_return Result<void, EmitError>{};
  }
  std::function<void()> wake =
      push(QueuedEvent{std::move(name), std::move(payload)}, std::move(*room));
  if (wake) wake();
  co_return Result<void, EmitError>{};
}

Result<void, EmitError> EventQueue::try_emit(std::string name, std::string payload) {
  if (!is_listened(name)) return {};
  std::optional<async::SemaphorePermit> room = room_.try_acquire();
  if (!room) return tarvo::unexpected(queue_full());
  std::function<void()> wake =
      push(QueuedEvent{std::move(name), std::move(payload)}, std::move(*room));
  if (wake) wake();
  return {};
}

std::vector<QueuedEvent> EventQueue::take_all() {
  std::vector<Slot> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(slots_);
    take_pending_ = false;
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

Result<void, EmitError> AppHandle::try_emit(std::string name, std::string payload) const {
  if (!is_valid_event_name(name)) return tarvo::unexpected(invalid_event_name(name));
  return queue_->try_emit(std::move(name), std::move(payload));
}

}  // namespace tarvo::shell
