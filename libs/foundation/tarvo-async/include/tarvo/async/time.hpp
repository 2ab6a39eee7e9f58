#pragma once
// Time helpers: saturating deadlines (from millisecond counts, durations and
// settings), sleeping, and racing an operation against a deadline.

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "tarvo/async/race.hpp"
#include "tarvo/core/duration.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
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
// now + a setting's duration, saturating: a huge time-out means "never".
Clock::time_point deadline_after(core::Duration d) noexcept;

// Suspends the calling task. Cancellable (throws asio::system_error(operation_aborted)).
asio::awaitable<void> sleep_until(Clock::time_point deadline);
asio::awaitable<void> sleep_for(Clock::duration d);

// Waits for `op` (an asio::awaitable<T>, or an Asio operation started with
// asio::experimental::deferred) unless `deadline` passes first: race() with a
// timer for `deadline` as the stop, under the contract in race.hpp. Gives the
// value of `op` when it produced one, else std::nullopt.
template <class Op>
asio::awaitable<std::optional<RaceValue<Op>>> until_deadline(Clock::time_point deadline, Op op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto raced = co_await race(timer.async_wait(asio::experimental::deferred), std::move(op));
  co_return std::move(std::get<0>(raced.values));
}

// As above for an `op` without a value: true when `op` completed in time.
asio::awaitable<bool> until_deadline(Clock::time_point deadline, asio::awaitable<void> op);

}  // namespace tarvo::async
