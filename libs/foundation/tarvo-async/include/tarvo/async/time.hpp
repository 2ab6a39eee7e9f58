#pragma once
// Time helpers: saturating conversion of millisecond counts, sleeping, and racing an
// operation against a deadline.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <tarvo/async/cancellation.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tarvo::async {

using Clock = std::chrono::steady_clock;

// `ms` milliseconds as a steady-clock duration; a count too large to represent gives
// Clock::duration::max() instead of wrapping.
Clock::duration duration_from_ms(std::uint64_t ms) noexcept;
// `from` + `d`, saturating at Clock::time_point::max() (and at min() for negative `d`).
Clock::time_point saturating_add(Clock::time_point from, Clock::duration d) noexcept;
// now + `ms` milliseconds, saturating: an absurd time-out means "never", not "at once".
Clock::time_point deadline_after_ms(std::uint64_t ms) noexcept;
// now + `d`, saturating.
Clock::time_point deadline_after(Clock::duration d) noexcept;

// Suspends the calling task. Cancellable (throws asio::system_error(operation_aborted)).
asio::awaitable<void> sleep_until(Clock::time_point deadline);
asio::awaitable<void> sleep_for(Clock::duration d);

// Waits for `op` unless `deadline` passes first: its value, or std::nullopt when the
// deadline won (`op` is then cancelled and awaited). An exception of `op` is rethrown.
// A value `op` produced is never dropped, even when the deadline passed too.
// A deadline already past still gives `op` its start; the first to complete wins.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> until_deadline(
    Clock::time_point deadline, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto result =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_branch<T>(std::move(op)), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A value `op` already produced is given even when the deadline passed as well.
  if (std::get<2>(result).has_value()) {
    co_return std::move(std::get<2>(result));
  }
  if (std::get<0>(result)[0] == 0) {
    detail::rethrow(std::get<1>(result));
  }
  const std::error_code ec = std::get<3>(result);
  if (ec) {
    // The timer was cancelled, not expired: this task itself was cancelled.
    detail::throw_aborted(ec);
  }
  co_return std::nullopt;
}

// As above for an `op` without a value: true when `op` completed in time.
asio::awaitable<bool> until_deadline(Clock::time_point deadline, asio::awaitable<void> op);

}  // namespace tarvo::async
