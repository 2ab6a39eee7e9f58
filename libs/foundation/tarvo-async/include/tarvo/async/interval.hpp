#pragma once
// Interval: a periodic tick on the schedule start + k x period.
//
//   Interval tick(std::chrono::milliseconds(100));
//   for (;;) { auto t = co_await until_cancelled(token, tick.tick()); if (!t) break; ... }
//
// The schedule starts at the first tick, which completes at once, or at an
// instant the caller gives. Each tick completes at its instant, never before
// it: the Interval adds no delay of its own, and a tick comes later only by as
// long as its worker is busy with other work at that instant (the kernel's
// timer slack, 50 us by default, aside). A tick whose instant has passed
// completes at once; the one after it is the first instant of the schedule
// that lies after that moment. So a tick is skipped only when the loop fell
// behind by a whole period, and a late loop never gets a burst.
//
// Wake-ups are shared by sharing instants: intervals of one period whose
// schedules start on one grid of the steady clock (grid_instant(), with a
// step that divides the period) fall due at the same instants, and a worker
// that runs hundreds of them (a device's tick each) wakes once for all the
// ticks of one instant, not once for each.

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/token_watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvo::async {

class Interval {
 public:
  // `period` must be positive (a zero period is taken as 1 ns). The first
  // tick completes at once.
  explicit Interval(Clock::duration period);
  // The schedule starts at `first`: the first tick is due then (at once when
  // it has passed).
  Interval(Clock::duration period, Clock::time_point first);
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
  // once (a TokenWatch), not once a tick. Every call passes the same token.
  // Cancellable as tick() is.
  asio::awaitable<std::optional<Clock::time_point>> tick(CancellationToken token);

  Clock::duration period() const noexcept { return period_; }
  // The instant of the first tick: the one given, or once the first tick happened.
  std::optional<Clock::time_point> start() const noexcept { return start_; }

  // The k of the first schedule instant start + k x period that lies strictly after
  // `now`. Pure: exposed for tests of the skipping rule.
  static std::uint64_t next_index_after(Clock::time_point start, Clock::duration period,
                                        Clock::time_point now) noexcept;
  // The first multiple of `step` on the steady clock at or after `at` (`at` itself
  // for a step of zero or less): where schedules start that are to share their
  // instants. Pure.
  static Clock::time_point grid_instant(Clock::time_point at, Clock::duration step) noexcept;

 private:
  // When the next tick is due; the first one fixes the start when none was given.
  Clock::time_point next_due();

  Clock::duration period_;
  std::optional<Clock::time_point> start_;
  std::uint64_t next_ = 0;  // index of the next tick due
  // The timer of tick(token), made by its first wait; on the heap, so that the
  // watch's reaction finds it wherever the Interval moves. The watch goes first.
  std::unique_ptr<asio::steady_timer> timer_;
  TokenWatch watch_;
};

}  // namespace tarvo::async
