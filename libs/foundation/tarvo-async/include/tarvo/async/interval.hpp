#pragma once
// Interval: a periodic tick on the schedule start + k x period.
//
//   Interval tick(std::chrono::milliseconds(100));
//   for (;;) { auto t = co_await until_cancelled(token, tick.tick()); if (!t) break; ... }
//
// The first tick() completes at once and fixes the start. A tick whose instant has
// passed completes at once; the one after it is the first instant of the schedule that
// lies after that moment, so a late task skips the missed ticks and never gets a burst.
//
// With a slack, a tick completes at the first multiple of the slack on the steady
// clock at or after its instant, never more than the slack late. Every interval with
// the same slack then completes at the same moments: a worker that runs hundreds of
// them (a device's tick each) wakes once for all the ticks due within one slack,
// not once for each. The schedule, and the instant each tick reports, stay as they
// are.

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/time.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvo::async {

class Interval {
 public:
  // `period` must be positive (a zero period is taken as 1 ns); a slack of zero or
  // less is none.
  explicit Interval(Clock::duration period, Clock::duration slack = Clock::duration::zero());
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick and gives the instant it was due. Cancellable (throws
  // asio::system_error(operation_aborted); the tick is not consumed then). Not to be
  // awaited by two tasks at once.
  asio::awaitable<Clock::time_point> tick();

  // The next tick raced against `token`, which is looked at first: the instant the
  // tick was due, or std::nullopt once the token is cancelled. The same as
  // until_cancelled(token, tick()) for a loop that waits for its ticks all its life,
  // at a fraction of its cost: one timer serves every tick, and the token is watched
  // once, not once a tick. Every call passes the same token. Cancellable as tick() is.
  asio::awaitable<std::optional<Clock::time_point>> tick(CancellationToken token);

  Clock::duration period() const noexcept { return period_; }
  Clock::duration slack() const noexcept { return slack_; }
  // The instant of the first tick, once it happened.
  std::optional<Clock::time_point> start() const noexcept { return start_; }

  // The k of the first schedule instant start + k x period that lies strictly after
  // `now`. Pure: exposed for tests of the skipping rule.
  static std::uint64_t next_index_after(Clock::time_point start, Clock::duration period,
                                        Clock::time_point now) noexcept;
  // The moment a tick due at `due` completes with `slack`: the first multiple of the
  // slack at or after `due` (`due` itself without a slack). Pure, for tests.
  static Clock::time_point completion_for(Clock::time_point due, Clock::duration slack) noexcept;

 private:
  // Begins the schedule at the first tick, which is due at once: true then.
  bool begin_if_first();
  // When the next tick is due.
  Clock::time_point next_due() const;

  Clock::duration period_;
  Clock::duration slack_;
  std::optional<Clock::time_point> start_;
  std::uint64_t next_ = 0;  // index of the next tick due
  // The timer of tick(token) and the watch of its token; made by its first wait.
  struct Race;
  std::shared_ptr<Race> race_;
};

}  // namespace tarvo::async
