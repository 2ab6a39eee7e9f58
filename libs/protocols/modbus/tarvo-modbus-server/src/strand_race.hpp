#pragma once
// Races against a cancellation token in which every branch completes on the
// calling task's strand. A token waiter put straight into a parallel group
// completes on an executor of its own, and the group then cancels the other
// branch from that thread while the branch runs on the strand.

#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarvo/async/cancellation.hpp"

namespace tarvo::modbus::detail {

inline asio::awaitable<void> token_cancelled(async::CancellationToken token) { co_await token.cancelled(); }

template <class T>
asio::awaitable<std::optional<T>> optional_branch(asio::awaitable<T> op) {
  auto value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

// The value of `op`, or none when the token is cancelled first (looked at
// before `op` starts).
template <class T>
asio::awaitable<std::optional<T>> until_cancelled_on_strand(async::CancellationToken token, asio::awaitable<T> op) {
  if (token.is_cancelled()) {
    co_return std::nullopt;
  }
  auto ex = co_await asio::this_coro::executor;
  auto [order, token_ex, op_ex, value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, token_cancelled(token), asio::experimental::deferred),
          asio::co_spawn(ex, optional_branch(std::move(op)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (token_ex) std::rethrow_exception(token_ex);  // this task itself is being aborted
    co_return std::nullopt;
  }
  if (op_ex) std::rethrow_exception(op_ex);
  co_return std::move(value);
}

}  // namespace tarvo::modbus::detail
