#pragma once
// CancellationToken: how a stop reaches the tasks that hang off it.
//
// Copies of a token share one state (cancelling any copy cancels them all); child()
// makes a new token that is cancelled whenever its parent is, also when the child is
// made after the parent was cancelled. Dropping a token, parent or child, cancels
// nothing. Cancelling a child leaves its parent alone.
//
// until_cancelled() is the one way a designated wait races the token.

#include <tarvo/async/detail/wait.hpp>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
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

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> race_branch(asio::awaitable<T> op) {
  auto value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

[[noreturn]] void rethrow(std::exception_ptr e);
[[noreturn]] void throw_aborted(std::error_code ec);
}  // namespace detail

// Waits for `op` unless `token` is cancelled first.
//
// The token is looked at before `op` starts: an already cancelled token gives "cancelled"
// without starting `op`. Otherwise the two race; whichever completes first decides, and
// the loser is cancelled and awaited before this returns. An exception thrown by `op`
// ends the race at once and is rethrown here. A value `op` produced is never dropped: if
// it completed as well while the token fired, its value is given (the next wait then
// sees the token first).
//
// Gives the value of `op`, or std::nullopt when the token won. For an `op` without a
// value see the overload below.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> until_cancelled(
    CancellationToken token, asio::awaitable<T> op) {
  if (token.is_cancelled()) {
    co_return std::nullopt;
  }
  auto ex = co_await asio::this_coro::executor;
  auto result =
      co_await asio::experimental::make_parallel_group(
          token.async_wait(ex, asio::experimental::deferred),
          asio::co_spawn(ex, detail::race_branch<T>(std::move(op)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // When both ended, a value that `op` already produced is given rather than dropped:
  // a received record or an accepted connection must not vanish in the race.
  if (std::get<3>(result).has_value()) {
    co_return std::move(std::get<3>(result));
  }
  if (std::get<0>(result)[0] == 0) {
    const std::error_code ec = std::get<1>(result);
    if (ec) {
      // The token did not fire: this task itself was cancelled (aborted).
      detail::throw_aborted(ec);
    }
    co_return std::nullopt;
  }
  detail::rethrow(std::get<2>(result));
}

// As above for an `op` without a value: true when `op` completed, false when the token won.
asio::awaitable<bool> until_cancelled(CancellationToken token, asio::awaitable<void> op);

}  // namespace tarvo::async
