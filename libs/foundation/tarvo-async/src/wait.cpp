#include <tarvo/async/detail/wait.hpp>

#include <atomic>

namespace tarvo::async::detail {

void WaitQueue::push_back(Waiter* w) noexcept
{
    w->next = nullptr;
    w->prev = tail_;
    if (tail_ != nullptr) {
        tail_->next = w;
    } else {
        head_ = w;
    }
    tail_ = w;
}

Waiter* WaitQueue::pop_front() noexcept
{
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

Waiter* WaitQueue::remove(std::uint64_t id) noexcept
{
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

void WaitQueue::take_all(std::vector<Waiter*>& out) noexcept
{
    while (Waiter* w = pop_front()) {
        out.push_back(w);
    }
}

std::uint64_t next_waiter_id() noexcept
{
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void complete_all(std::vector<Waiter*>& waiters, std::error_code ec) noexcept
{
    for (Waiter* w : waiters) {
        w->complete(ec);
    }
    waiters.clear();
}

WaitState::~WaitState()
{
    // Only reached when no task can still wait here, so nobody is left to wake.
    while (Waiter* w = waiters.pop_front()) {
        delete w;
    }
}

void WaitState::cancel_waiter(std::uint64_t id)
{
    Waiter* w = nullptr;
    {
        std::lock_guard lock(mutex);
        w = waiters.remove(id);
    }
    if (w != nullptr) {
        w->complete(asio::error::operation_aborted);
    }
}

} // namespace tarvo::async::detail
