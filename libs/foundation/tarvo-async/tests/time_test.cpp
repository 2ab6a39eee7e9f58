// Millisecond conversions, deadlines and the interval's skipping rule.
#include <tarvo/async/interval.hpp>
#include <tarvo/async/runtime.hpp>
#include <tarvo/async/time.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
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

struct Ticks {
  std::vector<ta::Clock::time_point> due;
  std::vector<ta::Clock::time_point> at;
};

asio::awaitable<Ticks> ticks_with_stall(ta::Clock::duration period, ta::Clock::duration stall) {
  ta::Interval iv(period);
  Ticks t;
  for (int i = 0; i < 5; ++i) {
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
  const auto start = t.due[0];
  for (std::size_t i = 0; i < t.due.size(); ++i) {
    EXPECT_EQ((t.due[i] - start) % period, ta::Clock::duration::zero()) << i;
    EXPECT_GE(t.at[i], t.due[i]) << i;  // never early
    if (i > 0) {
      EXPECT_GT(t.due[i], t.due[i - 1]) << i;
    }
  }
  EXPECT_EQ(t.due[1], start + period);
  // The overdue tick after the stall came once; the next one lies after that moment on
  // the schedule, so the instants missed during the stall never arrive.
  EXPECT_GT(t.due[3], t.at[2]);
  EXPECT_GE(t.due[3] - t.due[2], stall - period);
}

}  // namespace
