/*
 * Cancellation tokens that form a tree. Each token's state holds an atomic flag, its queued
 * waiters and weak links to its children. cancel() sets the flag, wakes the waiters and walks down
 * to the children. child() links a new token under its parent, or makes it already cancelled when
 * the parent is. Waiting on a token goes through the shared WaitState machinery.
 */
#include "tarvo/async/cancellation.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace tarvo::async {

namespace detail {

class TokenState final : public WaitState {
 public:
  // Written under mutex; read without it by is_cancelled(), which every
  // designated wait asks first.
  std::atomic<bool> cancelled{false};
  // Weak links, so a child token that everyone has dropped is not kept alive by its parent.
  std::vector<std::weak_ptr<TokenState>> children;
  // The list size at which child() drops expired links. After pruning it becomes twice the
  // survivors, at least 8: with 6 of 8 alive it moves to 12, and with 3 alive it stays at 8.
  std::size_t prune_at = 8;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

std::shared_ptr<detail::WaitState> CancellationToken::wait_state() const { return state_; }

bool CancellationToken::token_cancelled_locked(const detail::TokenState* state) noexcept {
  // Relaxed is enough here: the caller holds the state's mutex, which cancel() also holds when it
  // stores the flag.
  return state->cancelled.load(std::memory_order_relaxed);
}

void CancellationToken::cancel() const {
  // Depth-first without holding two locks at once: each token is settled under its own
  // lock, its waiters woken and its children visited after that lock is released.
  std::vector<std::shared_ptr<detail::TokenState>> pending{state_};
  while (!pending.empty()) {
    std::shared_ptr<detail::TokenState> st = std::move(pending.back());
    pending.pop_back();
    std::vector<detail::Waiter*> wake;
    std::vector<std::weak_ptr<detail::TokenState>> children;
    {
      std::lock_guard lock(st->mutex);
      // A token reached twice, or cancelled earlier, is skipped: its waiters and children were
      // already handled then.
      if (st->cancelled.load(std::memory_order_relaxed)) {
        continue;
      }
      st->cancelled.store(true, std::memory_order_release);
      st->waiters.take_all(wake);
      // Swapping empties the list, so a later child() on this token makes its child already
      // cancelled instead of linking it.
      children.swap(st->children);
    }
    detail::complete_all(wake);
    for (auto& weak : children) {
      if (auto child = weak.lock()) {
        pending.push_back(std::move(child));
      }
    }
  }
}

bool CancellationToken::is_cancelled() const {
  // Acquire pairs with the release store in cancel().
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::TokenState>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    // The parent's cancel() has already run, so it would never reach this child; it starts
    // cancelled and is not linked.
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    auto& list = state_->children;
    if (list.size() >= state_->prune_at) {
      std::erase_if(list, [](const std::weak_ptr<detail::TokenState>& w) { return w.expired(); });
      state_->prune_at = std::max<std::size_t>(8, list.size() * 2);
    }
    list.push_back(child);
  }
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  co_await async_wait(asio::use_awaitable);
}

asio::awaitable<bool> until_cancelled(CancellationToken token, asio::awaitable<void> op) {
  auto raced = co_await race(std::move(token), std::move(op));
  // values[0] holds op's result, so this is true only when op finished before the token was
  // cancelled.
  co_return std::get<0>(raced.values).has_value();
}

}  // namespace tarvo::async
