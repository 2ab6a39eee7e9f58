#include "tarvo/async/detail/wait.hpp"

#include <utility>
#include <vector>

namespace tarvo::async::detail {

namespace {

// Appends `w` to the list from `head` to `tail` that the `Prev` and `Next`
// members of its nodes chain.
template <Waiter* Waiter::*Prev, Waiter* Waiter::*Next>
void link_at_back(Waiter*& head, Waiter*& tail, Waiter* w) noexcept {
  w->*Next = nullptr;
  w->*Prev = tail;
  if (tail != nullptr) {
    tail->*Next = w;
  } else {
    head = w;
  }
  tail = w;
}

// Takes `w` out of the list from `head` to `tail` that its `Prev` and `Next`
// members chain.
template <Waiter* Waiter::*Prev, Waiter* Waiter::*Next>
void unlink_from(Waiter*& head, Waiter*& tail, Waiter* w) noexcept {
  if (w->*Prev != nullptr) {
    (w->*Prev)->*Next = w->*Next;
  } else {
    head = w->*Next;
  }
  if (w->*Next != nullptr) {
    (w->*Next)->*Prev = w->*Prev;
  } else {
    tail = w->*Prev;
  }
  w->*Prev = w->*Next = nullptr;
}

}  // namespace

void WaitQueue::push_back(Waiter* w) noexcept {
  link_at_back<&Waiter::prev, &Waiter::next>(head_, tail_, w);
}

Waiter* WaitQueue::pop_front() noexcept {
  Waiter* w = head_;
  if (w != nullptr) {
    unlink_from<&Waiter::prev, &Waiter::next>(head_, tail_, w);
  }
  return w;
}

Waiter* WaitQueue::remove(std::uint64_t id) noexcept {
  for (Waiter* w = head_; w != nullptr; w = w->next) {
    if (w->id == id) {
      unlink_from<&Waiter::prev, &Waiter::next>(head_, tail_, w);
      return w;
    }
  }
  return nullptr;
}

void WaitQueue::take_all(std::vector<Waiter*>& out) noexcept {
  while (Waiter* w = pop_front()) {
    out.push_back(w);
  }
}

Waiter* WaitQueue::take_chain() noexcept {
  Waiter* first = head_;
  head_ = tail_ = nullptr;
  return first;
}

void complete_chain(Waiter* first, std::error_code ec) noexcept {
  while (first != nullptr) {
    // Completing a waiter destroys it: its successor is read first.
    Waiter* w = first;
    first = w->next;
    w->prev = w->next = nullptr;
    w->complete(ec);
  }
}

void complete_all(std::vector<Waiter*>& waiters, std::error_code ec) noexcept {
  for (Waiter* w : waiters) {
    w->complete(ec);
  }
  waiters.clear();
}

Waiter::~Waiter() {
  if (registry_ != nullptr) {
    registry_->unlink(this);
  }
}

asio::execution_context::id WaiterRegistry::id;

WaiterRegistry::WaiterRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

WaiterRegistry::~WaiterRegistry() {
  // Whatever is still linked is being completed elsewhere; it must not come back here.
  std::lock_guard lock(mutex_);
  for (Waiter* w = head_; w != nullptr; w = w->reg_next_) {
    w->registry_ = nullptr;
  }
  head_ = tail_ = nullptr;
}

void WaiterRegistry::link(Waiter* w, const std::shared_ptr<WaitState>& owner) {
  w->owner_ = owner;
  std::lock_guard lock(mutex_);
  w->registry_ = this;
  link_at_back<&Waiter::reg_prev_, &Waiter::reg_next_>(head_, tail_, w);
}

void WaiterRegistry::unlink(Waiter* w) noexcept {
  std::lock_guard lock(mutex_);
  if (w->registry_ != this) {
    return;
  }
  unlink_from<&Waiter::reg_prev_, &Waiter::reg_next_>(head_, tail_, w);
  w->registry_ = nullptr;
}

void WaiterRegistry::abandon() noexcept {
  // The registry's lock and a state's lock are never held together here: a waiter is
  // claimed by taking it out of its state's queue under that state's lock alone. One
  // that already left its queue belongs to whoever took it.
  std::vector<std::pair<std::shared_ptr<WaitState>, std::uint64_t>> parked;
  {
    std::lock_guard lock(mutex_);
    for (Waiter* w = head_; w != nullptr; w = w->reg_next_) {
      if (auto owner = w->owner_.lock()) {
        parked.emplace_back(std::move(owner), w->id);
      }
    }
  }
  std::vector<Waiter*> claimed;
  for (auto& [owner, id] : parked) {
    std::lock_guard lock(owner->mutex);
    if (Waiter* w = owner->waiters.remove(id)) {
      claimed.push_back(w);
    }
  }
  // Outside every lock: destroying a waiter destroys its task's frame, which may drop
  // the last reference to this or another primitive.
  for (Waiter* w : claimed) {
    delete w;
  }
}

WaitState::~WaitState() {
  // Only reached when no task can still wait here, so nobody is left to wake.
  while (Waiter* w = waiters.pop_front()) {
    delete w;
  }
}

void WaitState::cancel_waiter(std::uint64_t id) {
  Waiter* w = nullptr;
  {
    std::lock_guard lock(mutex);
    w = waiters.remove(id);
  }
  if (w != nullptr) {
    w->complete(asio::error::operation_aborted);
  }
}

}  // namespace tarvo::async::detail
