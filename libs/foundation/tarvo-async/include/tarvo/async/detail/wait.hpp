#pragma once
// Internal machinery shared by the async primitives: a queue of suspended
// waiters guarded by the primitive's own std::mutex, and one asynchronous
// operation that either completes at once or parks the caller in that queue.
//
// A parked waiter is completed by posting its handler to the handler's own
// executor (the waiting task's strand), never inline and never under the lock.
// Per-operation cancellation is honoured: a cancelled waiter leaves the queue
// and completes with asio::error::operation_aborted, which is what lets these
// waits take part in a parallel-group race.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvo::async::detail {

class Waiter {
public:
    virtual ~Waiter() = default;
    // Hands `ec` to the waiting task and destroys this node. Call without any lock held.
    virtual void complete(std::error_code ec) = 0;

    std::uint64_t id = 0;
    // What the waiter asks for; only the read-write lock tells kinds apart.
    int kind = 0;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

// Intrusive FIFO of waiters. Not synchronised: the owner's mutex guards it.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const noexcept { return head_ == nullptr; }
    Waiter* front() const noexcept { return head_; }
    void push_back(Waiter* w) noexcept;
    Waiter* pop_front() noexcept;
    // Unlinks and returns the waiter with `id`, or nullptr when it already left.
    Waiter* remove(std::uint64_t id) noexcept;
    // Unlinks every waiter, appending them to `out` in queue order.
    void take_all(std::vector<Waiter*>& out) noexcept;

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

std::uint64_t next_waiter_id() noexcept;

// Completes each waiter with `ec`. Call after releasing the owner's mutex.
void complete_all(std::vector<Waiter*>& waiters, std::error_code ec = {}) noexcept;

// The lockable part of every primitive's shared state.
class WaitState {
public:
    WaitState();
    WaitState(const WaitState&) = delete;
    WaitState& operator=(const WaitState&) = delete;
    // Waiters still parked here belong to tasks that can no longer run; they are dropped.
    virtual ~WaitState();

    // Called by the cancellation slot of a parked waiter. The default removes it and
    // completes it with operation_aborted; primitives that hand out ownership in order
    // override it to pass the turn on.
    virtual void cancel_waiter(std::uint64_t id);

    std::mutex mutex;
    WaitQueue waiters;

private:
    friend void abandon_all_waiters() noexcept;
    // Every live state, so that a runtime's shutdown can let go of the tasks parked here.
    WaitState* reg_prev_ = nullptr;
    WaitState* reg_next_ = nullptr;
};

// Destroys every parked waiter of every primitive, and with it the suspended task that
// waits there (its frame may hold the very primitive it waits on, a cycle nothing else
// breaks). Only for a runtime's shutdown, after its threads have stopped.
void abandon_all_waiters() noexcept;

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}

    void complete(std::error_code ec) override
    {
        Handler h = std::move(handler_);
        delete this;
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }

private:
    Handler handler_;
};

struct CancelWaiter {
    std::shared_ptr<WaitState> state;
    std::uint64_t id;

    void operator()(asio::cancellation_type type) const
    {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none) {
            state->cancel_waiter(id);
        }
    }
};

// Waits on `state`. Under state->mutex, `ready()` is asked first: true completes the
// operation at once (after the lock is released); false parks the caller until a
// notifier completes it. `ready` may claim what it checks (a lock, a permit).
// Signature: void(std::error_code).
template <class Ready, class Token>
auto async_wait(std::shared_ptr<WaitState> state, int kind, Ready ready, Token&& token)
{
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<WaitState> st, int k, Ready r) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(st->mutex);
            if (r()) {
                lock.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
                return;
            }
            auto* node = new HandlerWaiter<decltype(handler)>(std::move(handler));
            node->id = next_waiter_id();
            node->kind = k;
            const std::uint64_t id = node->id;
            st->waiters.push_back(node);
            // Emplacing under the lock is safe: the slot is only emitted on the waiting
            // task's strand, which is running this initiation.
            if (slot.is_connected()) {
                slot.template emplace<CancelWaiter>(CancelWaiter{st, id});
            }
        },
        token, std::move(state), kind, std::move(ready));
}

} // namespace tarvo::async::detail
