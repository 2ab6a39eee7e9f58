#pragma once
// CancellationToken: how a stop reaches the tasks that hang off it.
//
// Copies of a token share one state (cancelling any copy cancels them all); child()
// makes a new token that is cancelled whenever its parent is, also when the child is
// made after the parent was cancelled. Dropping a token, parent or child, cancels
// nothing. Cancelling a child leaves its parent alone.
//
// until_cancelled() is the one way a designated wait races the token.

#include "tarvo/async/detail/wait.hpp"
#include "tarvo/async/race.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvo::async {

namespace detail {
class TokenState;
}

class CancellationToken {
 public:
  // A fresh, uncancelled root token.
  CancellationToken();

  // Cancels this token and every descendant; wakes every waiter. Idempotent.
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled by this one's cancel() (and by its ancestors'). Starts cancelled
  // when this token already is.
  CancellationToken child() const;

  // Completes once the token is cancelled (at once when it already is). Throws
  // asio::system_error(operation_aborted) when the awaiting operation is itself cancelled.
  asio::awaitable<void> cancelled() const;

  // The same wait as an asynchronous operation, signature void(std::error_code); an
  // error only when the operation is cancelled. The handler runs on its associated
  // executor, which it must have (asio::use_awaitable, asio::bind_executor).
  template <class Token>
  auto async_wait(Token&& token) const {
    std::shared_ptr<detail::WaitState> st = wait_state();
    const detail::TokenState* raw = state_.get();
    return detail::async_wait(
        std::move(st), 0, [raw] { return token_cancelled_locked(raw); },
        std::forward<Token>(token));
  }

  // As above, a handler without an executor of its own running on `ex`. This is the
  // form a parallel group takes: pass the waiting task's own executor (its strand), so
  // that the group's reaction to the token stays on that strand.
  template <detail::WaitExecutor Executor, class Token>
  auto async_wait(const Executor& ex, Token&& token) const {
    std::shared_ptr<detail::WaitState> st = wait_state();
    const detail::TokenState* raw = state_.get();
    return detail::async_wait(
        ex, std::move(st), 0, [raw] { return token_cancelled_locked(raw); },
        std::forward<Token>(token));
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::WaitState> wait_state() const;
  static bool token_cancelled_locked(const detail::TokenState* state) noexcept;

  std::shared_ptr<detail::TokenState> state_;
};

// Waits for `op` unless `token` is cancelled first: race() with the token as
// the stop, under the contract in race.hpp. Gives the value of `op` when it
// produced one, else std::nullopt. For an `op` without a value see the
// overload below.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> until_cancelled(
    CancellationToken token, asio::awaitable<T> op) {
  auto raced = co_await race(std::move(token), std::move(op));
  co_return std::move(std::get<0>(raced.values));
}

// As above for an `op` without a value: true when `op` completed, false when the token won.
asio::awaitable<bool> until_cancelled(CancellationToken token, asio::awaitable<void> op);

}  // namespace tarvo::async
