/*
 * Converts millisecond counts and durations into Clock deadlines, saturating at the time_point
 * limits instead of overflowing, and builds sleeps and a timeout helper on asio::steady_timer.
 * Each deadline helper adds to Clock::now() through saturating_add.
 */
#include "tarvo/async/time.hpp"

#include <limits>

namespace tarvo::async {

Clock::duration duration_from_ms(std::uint64_t ms) noexcept {
  using Rep = Clock::duration::rep;
  constexpr Rep per_ms =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
  // The largest millisecond count whose product with per_ms still fits in Rep; anything above it
  // returns duration::max().
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / per_ms);
  if (ms > limit) {
    return Clock::duration::max();
  }
  return Clock::duration(static_cast<Rep>(ms) * per_ms);
}

Clock::time_point saturating_add(Clock::time_point from, Clock::duration d) noexcept {
  using Rep = Clock::duration::rep;
  const Rep base = from.time_since_epoch().count();
  const Rep add = d.count();
  Rep sum = 0;
  // On overflow the sign of add picks the bound: a large positive d from a late time gives
  // time_point::max(), a large negative one gives min().
  if (__builtin_add_overflow(base, add, &sum)) {
    return add > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

Clock::time_point deadline_after_ms(std::uint64_t ms) noexcept {
  return saturating_add(Clock::now(), duration_from_ms(ms));
}

Clock::time_point deadline_after(Clock::duration d) noexcept {
  return saturating_add(Clock::now(), d);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(deadline_after(d)); }

Clock::time_point deadline_after(core::Duration d) noexcept {
  return saturating_add(Clock::now(), d.to_chrono());
}

asio::awaitable<bool> until_deadline(Clock::time_point deadline, asio::awaitable<void> op) {
  auto done = co_await until_deadline<asio::awaitable<void>>(deadline, std::move(op));
  // True only when op finished before the deadline; a timeout gives an empty result and so false.
  co_return done.has_value();
}

}  // namespace tarvo::async
