#pragma once
// Interval: a periodic tick on the schedule start + k x period.
//
//   Interval tick(std::chrono::milliseconds(100));
//   for (;;) { auto t = co_await until_cancelled(token, tick.tick()); if (!t) break; ... }
//
// The first tick() completes at once and fixes the start. A tick whose instant has
// passed completes at once; the one after it is the first instant of the schedule that
// lies after that moment, so a late task skips the missed ticks and never gets a burst.

#include <tarvo/async/time.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvo::async {

class Interval {
 public:
  // `period` must be positive (a zero period is taken as 1 ns).
  explicit Interval(Clock::duration period);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick and gives the instant it was due. Cancellable (throws
  // asio::system_error(operation_aborted); the tick is not consumed then). Not to be
  // awaited by two tasks at once.
  asio::awaitable<Clock::time_point> tick();

  Clock::duration period() const noexcept { return period_; }
  // The instant of the first tick, once it happened.
  std::optional<Clock::time_point> start() const noexcept { return start_; }

  // The k of the first schedule instant start + k x period that lies strictly after
  // `now`. Pure: exposed for tests of the skipping rule.
  static std::uint64_t next_index_after(Clock::time_point start, Clock::duration period,
                                        Clock::time_point now) noexcept;

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> start_;
  std::uint64_t next_ = 0;  // index of the next tick due
};

}  // namespace tarvo::async
