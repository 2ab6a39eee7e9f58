// The FIFO towards the main thread: order across threads, one wake-up per
// batch, and nothing run after it is closed.

#include "tarvo/shell/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvo::shell {
namespace {

TEST(MainThreadQueueTest, OneWakeUpPerBatchAndJobsRunInOrder) {
  MainThreadQueue queue;
  int wakeups = 0;
  queue.set_wakeup([&] { ++wakeups; });
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) queue.post([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(wakeups, 1);
  // A job posted by a job runs in the next batch, after a new wake-up.
  queue.post([&] { queue.post([&ran] { ran.push_back(99); }); });
  queue.run_pending();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wakeups, 2);
  queue.run_pending();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 99}));
}

TEST(MainThreadQueueTest, JobsPostedWhileTheConsumerIsAwayWakeItOnce) {
  MainThreadQueue queue;
  std::atomic<int> wakeups{0};
  queue.set_wakeup([&] { wakeups.fetch_add(1); });
  constexpr int kThreads = 4, kPer = 1000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) queue.post([] {});
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(wakeups.load(), 1);
  queue.run_pending();
  queue.post([] {});
  EXPECT_EQ(wakeups.load(), 2);
}

TEST(MainThreadQueueTest, EachPostersJobsKeepTheirOrderAndEachBatchWakesOnce) {
  MainThreadQueue queue;
  std::atomic<int> wakeups{0};
  queue.set_wakeup([&] { wakeups.fetch_add(1); });
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  // However the posts and the drains interleave, a job that finds the
  // queue empty wakes the consumer and the others do not: one wake-up for
  // each drain that ran something.
  int batches = 0;
  std::size_t total = 0;
  while (total < std::size_t{kThreads * kPer}) {
    const std::size_t before = total;
    queue.run_pending();
    total = 0;
    for (auto& s : seen) total += s.size();
    if (total > before) ++batches;
  }
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t{kPer});
    for (int i = 0; i < kPer; ++i) ASSERT_EQ(seen[t][i], i);
  }
  EXPECT_EQ(wakeups.load(), batches);
}

TEST(MainThreadQueueTest, AClosedQueueDropsWhatItHeldAndRefusesMore) {
  MainThreadQueue queue;
  bool ran = false;
  auto token = std::make_shared<int>(0);
  queue.post([&ran, token] { ran = true; });
  queue.close();
  EXPECT_EQ(token.use_count(), 1);  // the dropped job is gone
  EXPECT_FALSE(queue.post([&ran] { ran = true; }));
  queue.run_pending();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvo::shell
