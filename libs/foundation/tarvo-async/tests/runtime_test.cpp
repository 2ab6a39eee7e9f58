// How the runtime spreads tasks over its workers.
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ta = tarvo::async;
using namespace std::chrono_literals;

namespace {

struct Meeting {
  explicit Meeting(int n) : expected(n) {}
  const int expected;
  std::atomic<int> arrived{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

// Holds its worker until every task of the meeting has arrived (or a generous
// time has passed), which only works when each runs on a thread of its own.
// Gives whether all arrived and whether the task came back to its thread
// after a timer wait.
struct MeetResult {
  bool all_arrived = false;
  bool same_thread_after_wait = false;
};

asio::awaitable<MeetResult> meet(std::shared_ptr<Meeting> meeting) {
  MeetResult r;
  const auto before = std::this_thread::get_id();
  {
    std::lock_guard lock(meeting->mutex);
    meeting->threads.insert(before);
  }
  meeting->arrived.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (meeting->arrived.load() < meeting->expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  r.all_arrived = meeting->arrived.load() >= meeting->expected;
  co_await ta::sleep_for(1ms);
  r.same_thread_after_wait = std::this_thread::get_id() == before;
  co_return r;
}

TEST(RuntimeTest, TasksSpreadOverEveryWorkerAndStayOnTheirOwn) {
  constexpr int kWorkers = 3;
  ta::Runtime rt(ta::RuntimeOptions{kWorkers, 1});
  EXPECT_EQ(rt.worker_threads(), static_cast<std::size_t>(kWorkers));
  auto meeting = std::make_shared<Meeting>(kWorkers);
  std::vector<ta::JoinHandle<MeetResult>> tasks;
  for (int i = 0; i < kWorkers; ++i) {
    tasks.push_back(ta::spawn(rt, meet(meeting)));
  }
  for (auto& task : tasks) {
    auto r = ta::block_on(rt, task.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->all_arrived);
    EXPECT_TRUE(r->same_thread_after_wait);
  }
  EXPECT_EQ(meeting->threads.size(), static_cast<std::size_t>(kWorkers));
}

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

asio::awaitable<void> short_waits(int n) {
  for (int i = 0; i < n; ++i) co_await ta::sleep_for(1ms);
}

// A worker looks for more work for a moment after each handler; an idle
// runtime still sleeps, and takes no CPU to speak of.
TEST(RuntimeTest, WorkersSleepOnceTheWorkIsOver) {
  ta::Runtime rt(ta::RuntimeOptions{4, 1});
  for (int i = 0; i < 4; ++i) ta::block_on(rt, short_waits(20));
  std::this_thread::sleep_for(50ms);
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(500ms);
  const auto used = process_cpu_time() - before;
  EXPECT_LT(used, 50ms) << "an idle runtime used "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                        << " ms of CPU in half a second";
}

asio::awaitable<void> serve_a_peer() {
  ta::expect_peer_soon();
  co_return;
}

// A worker looks for more work before it sleeps only after a handler that
// served a peer; timers, however many, never make it spin.
TEST(RuntimeTest, WorkersSpinOnlyAfterServingAPeer) {
  ta::Runtime rt(ta::RuntimeOptions{2, 1});
  for (int i = 0; i < 4; ++i) ta::block_on(rt, short_waits(50));
  EXPECT_EQ(rt.spins(), 0u);

  // Off a worker the hint does nothing.
  ta::expect_peer_soon();
  EXPECT_EQ(rt.spins(), 0u);

  // A worker spins only while the other one sleeps: given a few chances.
  for (int i = 0; i < 100 && rt.spins() == 0; ++i) {
    ta::block_on(rt, serve_a_peer());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(rt.spins(), 0u);
}

// Tasks spawned on one worker share its thread; the workers in turn still
// cover them all.
TEST(RuntimeTest, TasksSpawnedOnAWorkerRunOnItsThread) {
  ta::Runtime rt(ta::RuntimeOptions{3, 1});
  const ta::WorkerId worker = rt.next_worker();
  auto thread_of = []() -> asio::awaitable<std::thread::id> {
    co_await ta::sleep_for(1ms);
    co_return std::this_thread::get_id();
  };
  std::set<std::thread::id> on_worker, in_turn;
  for (int i = 0; i < 6; ++i) {
    auto r = ta::block_on(rt, ta::spawn(rt, worker, thread_of()).join());
    ASSERT_TRUE(r);
    on_worker.insert(*r);
  }
  std::vector<ta::JoinHandle<std::thread::id>> three;
  for (int i = 0; i < 3; ++i) three.push_back(ta::spawn(rt, rt.next_worker(), thread_of()));
  for (auto& t : three) {
    auto r = ta::block_on(rt, t.join());
    ASSERT_TRUE(r);
    in_turn.insert(*r);
  }
  EXPECT_EQ(on_worker.size(), 1u);
  EXPECT_EQ(in_turn.size(), 3u);
  // A worker beyond the count is taken modulo it.
  auto r = ta::block_on(rt, ta::spawn(rt, ta::WorkerId{worker.index + 3}, thread_of()).join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *on_worker.begin());
}

}  // namespace
