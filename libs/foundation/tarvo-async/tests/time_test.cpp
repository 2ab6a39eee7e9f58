// Millisecond conversions, deadlines, and the interval: its schedule and grid,
// the skipping rule, ticks on a busy worker and the race against a token.
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/interval.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ta = tarvo::async;
using namespace std::chrono_literals;

namespace {

TEST(TimeTest, MillisecondsConvertAndSaturate) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t ms;
    ta::Clock::duration expected;
  };
  const std::int64_t max_exact_ms = ta::Clock::duration::max().count() / 1'000'000;
  const Case cases[] = {
      {0, 0ms},
      {1, 1ms},
      {30'000, 30s},
      {static_cast<std::uint64_t>(max_exact_ms), std::chrono::milliseconds(max_exact_ms)},
      {static_cast<std::uint64_t>(max_exact_ms) + 1, ta::Clock::duration::max()},
      {u64_max, ta::Clock::duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ta::duration_from_ms(c.ms), c.expected) << c.ms;
  }
  EXPECT_EQ(ta::deadline_after_ms(u64_max), ta::Clock::time_point::max());
  EXPECT_EQ(ta::saturating_add(ta::Clock::time_point::max() - 1ns, 5ns),
            ta::Clock::time_point::max());
  EXPECT_EQ(ta::saturating_add(ta::Clock::time_point::min() + 1ns, -5ns),
            ta::Clock::time_point::min());
  const auto soon = ta::deadline_after_ms(100);
  EXPECT_GT(soon, ta::Clock::now());
  EXPECT_LE(soon, ta::Clock::now() + 100ms);
}

asio::awaitable<int> late_value(std::chrono::milliseconds d) {
  co_await ta::sleep_for(d);
  co_return 1;
}

TEST(TimeTest, DeadlineRaceGivesTheValueOrNothing) {
  ta::Runtime rt;
  auto fast = ta::block_on(rt, ta::until_deadline(ta::deadline_after(5s), late_value(1ms)));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 1);

  const auto before = ta::Clock::now();
  auto slow = ta::block_on(rt, ta::until_deadline(ta::deadline_after(20ms), late_value(300s)));
  EXPECT_FALSE(slow);
  EXPECT_LT(ta::Clock::now() - before, 60s);  // the losing sleep was cut, not awaited out
}

TEST(TimeTest, HugeTimeoutMeansNeverNotAtOnce) {
  ta::Runtime rt;
  // A wrapped deadline would lie in the past and end this wait at once.
  const ta::Clock::time_point deadlines[] = {
      ta::deadline_after_ms(UINT64_MAX),
      ta::deadline_after(tarvo::core::Duration{UINT64_MAX, 999'999'999}),  // a setting's
  };
  for (const auto& deadline : deadlines) {
    EXPECT_EQ(deadline, ta::Clock::time_point::max());
    auto r =
        ta::block_on(rt, ta::until_deadline(ta::deadline_after(50ms), ta::sleep_until(deadline)));
    EXPECT_FALSE(r);
  }
}

TEST(IntervalTest, NextIndexSkipsMissedInstants) {
  const auto start = ta::Clock::time_point(1s);
  struct Case {
    std::chrono::milliseconds now_after_start;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0ms, 1}, {99ms, 1}, {100ms, 2}, {101ms, 2}, {350ms, 4}, {-5ms, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ta::Interval::next_index_after(start, 100ms, start + c.now_after_start), c.expected)
        << c.now_after_start.count();
  }
}

// The ticks one loop took: for each, when the loop asked for it, the instant
// it was due, and when the loop had it.
struct Ticks {
  std::vector<ta::Clock::time_point> asked;
  std::vector<ta::Clock::time_point> due;
  std::vector<ta::Clock::time_point> at;
};

// What a schedule that starts at `start` promises of the ticks one loop took,
// on any machine, however busy or stopped: each tick is due at an instant of
// the schedule, later than the tick before, and comes never before it. No
// tick is lost: an instant is skipped only when it had passed already when
// the loop took the tick before (the loop was a whole period behind it). And
// a loop that fell behind gets no burst: the next instant lies after the
// moment it asked for the tick before.
void expect_the_schedule_kept(const Ticks& t, ta::Clock::time_point start,
                              ta::Clock::duration period, const std::string& what = "") {
  ASSERT_FALSE(t.due.empty()) << what;
  EXPECT_EQ(t.due[0], start) << what;
  for (std::size_t i = 0; i < t.due.size(); ++i) {
    EXPECT_EQ((t.due[i] - start) % period, ta::Clock::duration::zero()) << what << " " << i;
    EXPECT_GE(t.at[i], t.due[i]) << what << " " << i;  // never early
    if (i == 0) continue;
    EXPECT_GT(t.due[i], t.due[i - 1]) << what << " " << i;
    EXPECT_LE(t.due[i] - period, t.at[i - 1]) << what << " " << i << ": a tick lost";
    EXPECT_GT(t.due[i], t.asked[i - 1]) << what << " " << i << ": a burst";
  }
}

asio::awaitable<Ticks> ticks_with_stall(ta::Clock::duration period, ta::Clock::duration stall) {
  ta::Interval iv(period);
  Ticks t;
  for (int i = 0; i < 5; ++i) {
    t.asked.push_back(ta::Clock::now());
    auto due = co_await iv.tick();
    t.due.push_back(due);
    t.at.push_back(ta::Clock::now());
    if (i == 1) {
      co_await ta::sleep_for(stall);  // the task falls behind by several periods
    }
  }
  co_return t;
}

asio::awaitable<ta::Clock::duration> first_tick_wait(ta::Clock::duration period) {
  ta::Interval iv(period);
  const auto before = ta::Clock::now();
  auto due = co_await iv.tick();
  EXPECT_EQ(iv.start(), due);
  co_return ta::Clock::now() - before;
}

TEST(IntervalTest, FirstTickComesAtOnce) {
  ta::Runtime rt;
  // With an hour-long period, anything but "at once" would hit the test's time-out.
  EXPECT_LT(ta::block_on(rt, first_tick_wait(1h)), 60s);
}

TEST(IntervalTest, MissedTicksAreSkippedNotBurst) {
  ta::Runtime rt;
  const auto period = 50ms;
  const auto stall = 500ms;
  Ticks t = ta::block_on(rt, ticks_with_stall(period, stall));
  // The first tick fixes the schedule.
  expect_the_schedule_kept(t, t.due[0], period);
  // The overdue tick after the stall came once; the next one lies after that
  // moment on the schedule, so the instants missed during the stall never arrive.
  EXPECT_GE(t.due[3] - t.due[2], stall - period);
}

TEST(IntervalTest, GridInstantsAreTheStepsMultiples) {
  const auto step = 5ms;
  struct Case {
    ta::Clock::duration at;
    ta::Clock::duration instant;
  };
  const Case cases[] = {
      {1000ms, 1000ms},                                                  // on a multiple: itself
      {1000ms + 1ns, 1005ms},                                            // just after one: the next
      {1003ms, 1005ms},       {1004ms + 999999ns, 1005ms}, {-3ms, 0ms},  // before the clock's epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ta::Interval::grid_instant(ta::Clock::time_point(c.at), step),
              ta::Clock::time_point(c.instant))
        << c.at.count();
    EXPECT_EQ(ta::Interval::grid_instant(ta::Clock::time_point(c.at), 0ms),
              ta::Clock::time_point(c.at));
  }
  // Schedules started within one step of each other start together.
  EXPECT_EQ(ta::Interval::grid_instant(ta::Clock::time_point(2001ms), step),
            ta::Interval::grid_instant(ta::Clock::time_point(2004ms + 500us), step));
  // With a step that divides the period, every instant of a schedule started
  // on the grid lies on it, whatever moment it started from: schedules of one
  // period share all their instants.
  for (const std::chrono::nanoseconds start :
       {1000ms + 0ns, 1000ms + 1ns, 1037ms + 250us + 0ns, 1099ms + 999999ns}) {
    for (const auto& [period, divides] : {std::pair{100ms, 100ms}, std::pair{150ms, 75ms}}) {
      const auto first = ta::Interval::grid_instant(ta::Clock::time_point(start), divides);
      EXPECT_LT(first - ta::Clock::time_point(start), divides);
      for (int k = 1; k < 5; ++k) {
        EXPECT_EQ(ta::Interval::grid_instant(first + k * period, divides), first + k * period)
            << start.count() << " " << period.count() << " " << k;
      }
    }
  }
}

asio::awaitable<Ticks> ticks_from(ta::Clock::duration period, ta::Clock::time_point first,
                                  int count) {
  ta::Interval iv(period, first);
  EXPECT_EQ(iv.start(), first);
  Ticks t;
  for (int i = 0; i < count; ++i) {
    t.asked.push_back(ta::Clock::now());
    auto due = co_await iv.tick();
    t.due.push_back(due);
    t.at.push_back(ta::Clock::now());
  }
  co_return t;
}

// A schedule that starts at a given instant: its first tick is due then,
// and every tick comes at its instant, never before it.
TEST(IntervalTest, AGivenStartKeepsTheScheduleAndNeverComesEarly) {
  ta::Runtime rt;
  const auto period = 30ms;
  const auto first = ta::Clock::now() + 7ms;
  Ticks t = ta::block_on(rt, ticks_from(period, first, 4));
  expect_the_schedule_kept(t, first, period);
}

// Another task on the same worker that is busy for a while at every instant
// of the shared grid, as the ticks of many other devices are.
asio::awaitable<void> busy_at_each_instant(ta::Clock::duration period, ta::Clock::time_point first,
                                           ta::Clock::duration busy, ta::CancellationToken token) {
  ta::Interval iv(period, first);
  for (;;) {
    auto due = co_await iv.tick(token);
    if (!due) co_return;
    const auto until = ta::Clock::now() + busy;
    while (ta::Clock::now() < until) {
    }
  }
}

// What one worker ran, in the order it ran it: the ticks of a schedule, and
// those of a witness beside it.
struct WorkerLog {
  struct Entry {
    bool witness = false;
    ta::Clock::time_point due;
  };
  std::vector<Entry> entries;
  bool schedule_begun = false;
  bool schedule_done = false;
};

asio::awaitable<Ticks> ticks_with_token(ta::Clock::duration period, ta::Clock::time_point first,
                                        int count, ta::CancellationToken token, WorkerLog* log) {
  ta::Interval iv(period, first);
  Ticks t;
  log->schedule_begun = true;
  for (int i = 0; i < count; ++i) {
    t.asked.push_back(ta::Clock::now());
    auto due = co_await iv.tick(token);
    if (!due) break;
    t.due.push_back(*due);
    t.at.push_back(ta::Clock::now());
    log->entries.push_back({false, *due});
  }
  log->schedule_done = true;
  co_return t;
}

// The witness: a plain timer of the worker's loop, due every `step` until
// the schedule beside it is done, that logs each instant it was due once the
// schedule has begun. The loop runs the timers that have come due in the
// order of their instants, so a tick that comes after a witness's tick of a
// later instant waited for something else than the worker's other work: a
// delay of the interval's own, or a wake-up lost.
asio::awaitable<void> witness(ta::Clock::duration step, WorkerLog* log) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = ta::Clock::now();
  while (!log->schedule_done) {
    const auto index = ta::Interval::next_index_after(start, step, ta::Clock::now());
    const auto due = start + step * static_cast<ta::Clock::duration::rep>(index);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    if (log->schedule_begun) log->entries.push_back({true, due});
  }
}

// The ticks of a schedule on a worker that is busy for a few milliseconds at
// each of its instants, whether the schedule's instants are those of the busy
// task or lie just after them or elsewhere: no tick is lost, none comes early,
// and each comes as soon as the worker is through with what was due before it
// (with no witness tick of a later instant before it).
TEST(IntervalTest, ABusyWorkerAtEachInstantLosesNoTick) {
  ta::Runtime rt(ta::RuntimeOptions{2, 1});
  const auto period = 50ms;
  const auto busy = 5ms;
  const ta::WorkerId worker{0};
  struct Case {
    const char* what;
    ta::Clock::duration after_busy;
  };
  const Case cases[] = {{"the same instants", 0ms},
                        {"just after them", 1ms},
                        {"near their end", 4ms},
                        {"elsewhere", 20ms}};
  constexpr int kTicks = 20;
  for (const Case& c : cases) {
    ta::CancellationToken token;
    WorkerLog log;
    const auto grid = ta::Interval::grid_instant(ta::Clock::now() + 10ms, period);
    auto hog = ta::spawn(rt, worker, busy_at_each_instant(period, grid, busy, token.child()));
    auto watching = ta::spawn(rt, worker, witness(1ms, &log));
    Ticks t = ta::block_on(
                  rt, ta::spawn(rt, worker,
                                ticks_with_token(period, grid + c.after_busy, kTicks, token, &log))
                          .join())
                  .value();
    token.cancel();
    EXPECT_TRUE(ta::block_on(rt, hog.join()));
    EXPECT_TRUE(ta::block_on(rt, watching.join()));
    ASSERT_EQ(t.due.size(), static_cast<std::size_t>(kTicks)) << c.what;
    expect_the_schedule_kept(t, grid + c.after_busy, period, c.what);
    std::optional<ta::Clock::time_point> witnessed;
    for (const WorkerLog::Entry& e : log.entries) {
      if (e.witness) {
        witnessed = e.due;
      } else if (witnessed) {
        EXPECT_LE(*witnessed, e.due) << c.what << ": a witness of a later instant came first";
      }
    }
  }
}

asio::awaitable<std::vector<bool>> ticks_until_cancelled(ta::CancellationToken token,
                                                         ta::Clock::duration period, int ticks,
                                                         bool cancel_after) {
  ta::Interval iv(period);
  std::vector<bool> got;
  for (int i = 0; i < ticks; ++i) {
    auto due = co_await iv.tick(token);
    got.push_back(due.has_value());
    if (due && iv.start() && i == 0) {
      EXPECT_EQ(*due, *iv.start());
    }
  }
  if (cancel_after) token.cancel();
  co_return got;
}

asio::awaitable<void> cancel_later(ta::CancellationToken token, ta::Clock::duration after) {
  co_await ta::sleep_for(after);
  token.cancel();
}

// The tick raced against a token: the token is looked at first, a cancel cuts
// a long wait short, and ticks come as they would without it.
TEST(IntervalTest, ATickRacedAgainstItsTokenEndsWithTheToken) {
  ta::Runtime rt;
  {
    ta::CancellationToken token;
    auto got = ta::block_on(rt, ticks_until_cancelled(token, 10ms, 3, false));
    EXPECT_EQ(got, (std::vector<bool>{true, true, true}));
  }
  {
    // Cancelled before the first tick, which would be due at once.
    ta::CancellationToken token;
    token.cancel();
    auto got = ta::block_on(rt, ticks_until_cancelled(token, 10ms, 2, false));
    EXPECT_EQ(got, (std::vector<bool>{false, false}));
  }
  {
    // A wait of an hour, cut short: anything else would hit the test's time-out.
    ta::CancellationToken token;
    auto stopper = ta::spawn(rt, cancel_later(token, 50ms));
    auto got = ta::block_on(rt, ticks_until_cancelled(token, 1h, 3, false));
    EXPECT_EQ(got, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(ta::block_on(rt, stopper.join()));
  }
}

asio::awaitable<void> tick_for_ever(ta::CancellationToken token) {
  ta::Interval iv(1h);
  for (;;) {
    auto due = co_await iv.tick(token);
    if (!due) co_return;
  }
}

// An aborted task that waits for its tick ends as cancelled, its token untouched.
TEST(IntervalTest, AnAbortedTickEndsItsTask) {
  ta::Runtime rt;
  ta::CancellationToken token;
  auto task = ta::spawn(rt, tick_for_ever(token));
  std::this_thread::sleep_for(30ms);
  task.abort();
  auto r = ta::block_on(rt, task.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
