#include <tarvo/async/detail/wait.hpp>

#include <atomic>

namespace tarvo::async::detail {

void WaitQueue::push_back(Waiter* w) noexcept {
  w->next = nullptr;
  w->prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

Waiter* WaitQueue::pop_front() noexcept {
  Waiter* w = head_;
  if (w != nullptr) {
    head_ = w->next;
    if (head_ != nullptr) {
      head_->prev = nullptr;
    } else {
      tail_ = nullptr;
    }
    w->next = w->prev = nullptr;
  }
  return w;
}

Waiter* WaitQueue::remove(std::uint64_t id) noexcept {
  for (Waiter* w = head_; w != nullptr; w = w->next) {
    if (w->id != id) {
      continue;
    }
    if (w->prev != nullptr) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next != nullptr) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
    w->next = w->prev = nullptr;
    return w;
  }
  return nullptr;
}

void WaitQueue::take_all(std::vector<Waiter*>& out) noexcept {
  while (Waiter* w = pop_front()) {
    out.push_back(w);
  }
}

std::uint64_t next_waiter_id() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void complete_all(std::vector<Waiter*>& waiters, std::error_code ec) noexcept {
  for (Waiter* w : waiters) {
    w->complete(ec);
  }
  waiters.clear();
}

namespace {
std::mutex g_registry_mutex;
WaitState* g_registry_head = nullptr;
}  // namespace

WaitState::WaitState() {
  std::lock_guard lock(g_registry_mutex);
  reg_next_ = g_registry_head;
  if (g_registry_head != nullptr) {
    g_registry_head->reg_prev_ = this;
  }
  g_registry_head = this;
}

void abandon_all_waiters() noexcept {
  std::vector<Waiter*> abandoned;
  {
    std::lock_guard lock(g_registry_mutex);
    for (WaitState* st = g_registry_head; st != nullptr; st = st->reg_next_) {
      // A state busy right now belongs to a thread outside the runtime; leave it
      // rather than risk the reverse lock order of a destructor run under its lock.
      std::unique_lock state_lock(st->mutex, std::try_to_lock);
      if (state_lock.owns_lock()) {
        st->waiters.take_all(abandoned);
      }
    }
  }
  // Outside every lock: destroying a waiter destroys its task's frame, which may drop
  // the last reference to this or another primitive.
  for (Waiter* w : abandoned) {
    delete w;
  }
}

WaitState::~WaitState() {
  {
    std::lock_guard lock(g_registry_mutex);
    if (reg_prev_ != nullptr) {
      reg_prev_->reg_next_ = reg_next_;
    } else {
      g_registry_head = reg_next_;
    }
    if (reg_next_ != nullptr) {
      reg_next_->reg_prev_ = reg_prev_;
    }
  }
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
