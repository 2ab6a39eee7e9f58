// Tasks, task sets, the cancellation token and the token race.
#include "tarvo/async/blocking.hpp"
#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/watch.hpp"

#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ta = tarvo::async;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh Runtime; as a fixture member it outlives every handle, token and channel
// the test body makes.
class TaskTest : public ::testing::Test {
 protected:
  ta::Runtime rt;
};

asio::awaitable<int> value_after(int v, std::chrono::milliseconds d) {
  co_await ta::sleep_for(d);
  co_return v;
}

asio::awaitable<int> fails_after(std::chrono::milliseconds d) {
  co_await ta::sleep_for(d);
  throw std::runtime_error("boom");
}

// Uses the token as a start signal, not as a cancellation: the task sits until `go` is cancelled.
// A negative `v` makes it fail instead, which the task-set test reads as -1.
asio::awaitable<int> value_when(ta::CancellationToken go, int v) {
  co_await go.cancelled();
  if (v < 0) {
    throw std::runtime_error("failed");
  }
  co_return v;
}

// Parks on a token nobody cancels, holding `alive` until the task ends.
asio::awaitable<void> park(ta::CancellationToken never, ta::WatchSender<int> alive) {
  // Only an abort or the runtime's end can finish this wait, since no one cancels `never`.
  co_await never.cancelled();
  alive.send(1);
}

TEST_F(TaskTest, JoinGivesTheValueOrWhyThereIsNone) {
  auto ok = ta::spawn(rt, value_after(5, 1ms));
  auto bad = ta::spawn(rt, fails_after(1ms));
  auto r1 = ta::block_on(rt, ok.join());
  auto r2 = ta::block_on(rt, bad.join());
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, 5);
  ASSERT_FALSE(r2);
  // A thrown exception comes back as a panic error whose message carries the exception's text
  // after the prefix.
  EXPECT_TRUE(r2.error().is_panic());
  EXPECT_EQ(r2.error().message(), "task panicked: boom");
  // A join that delivered its result leaves the handle empty, unlike a join cut off early, as in
  // CancelledJoinCanBeRepeated.
  EXPECT_FALSE(ok.valid());
}

TEST_F(TaskTest, AbortEndsATaskAtItsWaitAndLeavesAFinishedOneAlone) {
  ta::CancellationToken never;
  auto [alive_tx, alive] = ta::Watch<int>::create(0);
  auto parked = ta::spawn(rt, park(never, std::move(alive_tx)));
  // Gives the task time to park on the token, so the abort reaches a suspended task.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(parked.is_finished());
  parked.abort();
  auto r = ta::block_on(rt, parked.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task was cancelled");
  // The task's frame is gone, and with it its sender.
  EXPECT_FALSE(ta::block_on(rt, alive.changed()));
  // The abort ends the task without cancelling the token it waited on.
  EXPECT_FALSE(never.is_cancelled());

  // A zero sleep still suspends once; the loop below waits until the task has its result.
  auto done = ta::spawn(rt, value_after(3, 0ms));
  while (!done.is_finished()) {
    std::this_thread::sleep_for(1ms);
  }
  // An abort after the task finished changes nothing: the stored value 3 stays.
  done.abort();
  auto r2 = ta::block_on(rt, done.join());
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 3);
}

asio::awaitable<void> spin_then_wait(std::shared_ptr<std::atomic<bool>> started,
                                     ta::CancellationToken never) {
  started->store(true);
  // Busy without a wait: an abort arriving now must still end the task at its next wait.
  const auto until = ta::Clock::now() + 50ms;
  // A busy loop with no suspension point, so the abort cannot act until the wait below.
  while (ta::Clock::now() < until) {
  }
  co_await never.cancelled();
}

TEST_F(TaskTest, AbortWhileRunningTakesEffectAtTheNextWait) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  ta::CancellationToken never;
  auto h = ta::spawn(rt, spin_then_wait(started, never));
  // Waits until the task is inside its busy loop, so the abort lands while it runs.
  while (!started->load()) {
    std::this_thread::sleep_for(1ms);
  }
  h.abort();
  auto r = ta::block_on(rt, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

asio::awaitable<void> set_flag_later(std::shared_ptr<std::atomic<bool>> flag) {
  co_await ta::sleep_for(20ms);
  flag->store(true);
}

// Takes the handle by shared_ptr so the caller can join it again after this join loses to the
// deadline.
asio::awaitable<bool> join_within(std::shared_ptr<ta::JoinHandle<int>> h,
                                  std::chrono::milliseconds d) {
  auto r = co_await ta::until_deadline(ta::deadline_after(d), h->join());
  co_return r.has_value();
}

TEST_F(TaskTest, CancelledJoinCanBeRepeated) {
  ta::CancellationToken go;
  auto h = std::make_shared<ta::JoinHandle<int>>(ta::spawn(rt, value_when(go, 8)));
  // `go` is not yet cancelled, so the 10ms deadline wins and the join gives nothing.
  EXPECT_FALSE(ta::block_on(rt, join_within(h, 10ms)));
  // The join that lost the race did not consume the handle.
  ASSERT_TRUE(h->valid());
  go.cancel();
  auto r = ta::block_on(rt, h->join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8);
}

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  { auto h = ta::spawn(rt, set_flag_later(flag)); }
  // The 30s limit only keeps a lost task from hanging the test.
  const auto until = ta::Clock::now() + 30s;
  while (!flag->load() && ta::Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(flag->load());
}

TEST_F(TaskTest, TaskSetGivesResultsInFinishingOrderThenNothing) {
  ta::TaskSet<int> set;
  // An empty set yields nothing at once instead of waiting.
  EXPECT_FALSE(ta::block_on(rt, set.join_next()).has_value());
  ta::CancellationToken go_first, go_second, go_third;
  // Spawned in the order 3, 1, -1, but released by the tokens in the order 1, -1, 3, so the
  // results below come in finishing order, not spawn order.
  set.spawn(rt, value_when(go_third, 3));
  set.spawn(rt, value_when(go_first, 1));
  set.spawn(rt, value_when(go_second, -1));
  EXPECT_EQ(set.size(), 3u);
  std::vector<int> got;
  for (auto* go : {&go_first, &go_second, &go_third}) {
    go->cancel();
    auto r = ta::block_on(rt, set.join_next());
    // The outer optional is set because the set still had a task; the inner result may hold a
    // failure.
    ASSERT_TRUE(r);
    // The task with v = -1 threw, so its result holds an error, recorded here as -1.
    got.push_back(*r ? **r : -1);
  }
  EXPECT_EQ(got, (std::vector<int>{1, -1, 3}));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(ta::block_on(rt, set.join_next()).has_value());
}

TEST_F(TaskTest, DroppingATaskSetAbortsItsTasks) {
  ta::CancellationToken never;
  auto [alive_tx, alive] = ta::Watch<int>::create(0);
  {
    ta::TaskSet<void> set;
    // The sender moves into the task's frame; the watch closes only when that frame is destroyed.
    set.spawn(rt, park(never, std::move(alive_tx)));
    std::this_thread::sleep_for(10ms);
  }
  // The sender lived in the aborted task; its end closes the watch without a change.
  EXPECT_FALSE(ta::block_on(rt, alive.changed()));
}

TEST_F(TaskTest, BlockOnRethrowsAndBlockingPoolRunsOffTheWorkers) {
  // block_on rethrows the coroutine's own exception type rather than wrapping it in a task error.
  EXPECT_THROW(ta::block_on(rt, fails_after(0ms)), std::runtime_error);
}

asio::awaitable<bool> blocking_runs_elsewhere(ta::Runtime& rt) {
  const auto worker = std::this_thread::get_id();
  auto thread_id = [] { return std::this_thread::get_id(); };
  // The lambda runs on the blocking pool, so the id it returns differs from the worker running
  // this coroutine.
  auto other = co_await ta::run_blocking(rt, std::move(thread_id));
  bool threw = false;
  try {
    auto fail = [] { throw std::runtime_error("disk"); };
    // The lambda's exception is rethrown at this co_await in the awaiting coroutine.
    co_await ta::run_blocking(rt, std::move(fail));
  } catch (const std::runtime_error&) {
    threw = true;
  }
  co_return other != worker&& threw;
}

TEST_F(TaskTest, RunBlockingGivesTheResultAndRethrows) {
  EXPECT_TRUE(ta::block_on(rt, blocking_runs_elsewhere(rt)));
}

asio::awaitable<void> park_holding(ta::CancellationToken own, std::shared_ptr<int> sentinel) {
  // The frame holds the token it waits on: only the shutdown can break that cycle.
  co_await own.cancelled();
  (void)sentinel;
}

asio::awaitable<void> sleep_holding(std::shared_ptr<int> sentinel) {
  co_await ta::sleep_for(1h);
  (void)sentinel;
}

// The weak pointers watch the sentinels: they expire only once the suspended frames that own them
// are destroyed.
TEST(RuntimeTest, ShutdownDestroysTasksStillSuspended) {
  std::weak_ptr<int> parked;
  std::weak_ptr<int> sleeping;
  {
    ta::Runtime rt;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    parked = a;
    sleeping = b;
    // Detached, so no handle keeps the task; only the runtime's shutdown can free its frame, and
    // the temporary token is kept alive by the frame alone.
    ta::spawn(rt, park_holding(ta::CancellationToken(), std::move(a))).detach();
    ta::spawn(rt, sleep_holding(std::move(b))).detach();
    std::this_thread::sleep_for(20ms);
    // Before shutdown the parked frame still holds its sentinel.
    EXPECT_FALSE(parked.expired());
  }
  // Both frames are gone once the runtime is destroyed, though neither wait ever ended.
  EXPECT_TRUE(parked.expired());
  EXPECT_TRUE(sleeping.expired());
}

asio::awaitable<int> receive_one(ta::BroadcastReceiver<int> rx, std::shared_ptr<int> sentinel) {
  auto r = co_await rx.recv();
  (void)sentinel;
  co_return r ? *r : -1;
}

// Two runtimes in one process, their tasks parked on the same channel: the shutdown
// of one destroys its own parked task and leaves the other's waiting, which still
// gets the next record.
TEST(RuntimeTest, ShutdownLetsGoOfItsOwnParkedTasksOnly) {
  // Declared outside the block so it outlives the runtime destroyed there.
  ta::Runtime keeps;
  auto [tx, rx] = ta::Broadcast<int>::create(4);
  std::weak_ptr<int> ours;
  std::weak_ptr<int> theirs;
  ta::JoinHandle<int> survivor;
  {
    ta::Runtime leaves;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    ours = a;
    theirs = b;
    // resubscribe gives each task a receiver of its own on the same channel.
    ta::spawn(leaves, receive_one(rx.resubscribe(), std::move(a))).detach();
    survivor = ta::spawn(keeps, receive_one(rx.resubscribe(), std::move(b)));
    std::this_thread::sleep_for(20ms);
  }
  // The shutdown of `leaves` destroyed only the task it ran.
  EXPECT_TRUE(ours.expired());
  EXPECT_FALSE(theirs.expired());
  // Sent after the other runtime's shutdown: the surviving receiver must still get it.
  tx.send(7);
  auto got = ta::block_on(keeps, survivor.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

// ---- CancellationToken ----

asio::awaitable<int> wait_token(ta::CancellationToken t) {
  co_await t.cancelled();
  co_return 1;
}

TEST_F(TaskTest, CancellingAParentCancelsEveryChildAlsoOnesMadeLater) {
  ta::CancellationToken root;
  // Builds a three-level chain, so the cancel must pass through the middle token to reach the
  // grandchild.
  auto child = root.child();
  auto grandchild = child.child();
  auto waiting = ta::spawn(rt, wait_token(grandchild));
  std::this_thread::sleep_for(10ms);
  // The grandchild's waiter is still parked before the root is cancelled.
  EXPECT_FALSE(waiting.is_finished());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  auto r = ta::block_on(rt, waiting.join());
  ASSERT_TRUE(r);
  // Children made after a cancel start out cancelled, at any depth.
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(grandchild.child().is_cancelled());
}

TEST_F(TaskTest, ChildCancelAndDroppedTokensLeaveOthersAlone) {
  ta::CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  // A child's cancel stays with that child: neither its parent nor its sibling is cancelled.
  a.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  {
    // Dropping a child or a copy must not cancel the root or its other children.
    auto dropped = root.child();
    ta::CancellationToken copy = root;
  }
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  // Copies share one state.
  ta::CancellationToken copy = b;
  copy.cancel();
  EXPECT_TRUE(b.is_cancelled());
}

TEST_F(TaskTest, ManyChildrenComeAndGoWithoutLosingTheLiveOnes) {
  ta::CancellationToken root;
  std::vector<ta::CancellationToken> kept;
  // Makes 1000 children and drops most at once, keeping ten (i = 0, 100, …, 900); the root's
  // cancel must still reach every kept child.
  for (int i = 0; i < 1000; ++i) {
    auto c = root.child();
    if (i % 100 == 0) {
      kept.push_back(c);
    }
  }
  root.cancel();
  for (auto& c : kept) {
    EXPECT_TRUE(c.is_cancelled());
  }
}

TEST_F(TaskTest, TokenWaitWithoutAnExecutorOfItsOwnCompletesOnTheOneNamed) {
  // Runs both orders: the token already cancelled when the wait starts, and cancelled while the
  // handler is parked.
  for (const bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "token already cancelled" : "token cancelled while parked");
    ta::CancellationToken t;
    auto strand = asio::make_strand(rt.executor());
    std::promise<bool> on_strand;
    auto got = on_strand.get_future();
    if (cancel_first) {
      t.cancel();
    }
    // A plain handler has no associated executor: it must not end up on a thread of
    // Asio's own, which is where such a handler would otherwise run.
    t.async_wait(strand, [&on_strand, strand](std::error_code ec) {
      // Reports true only when no error came and the handler runs on the strand named in
      // async_wait.
      on_strand.set_value(!ec && strand.running_in_this_thread());
    });
    if (!cancel_first) {
      t.cancel();
    }
    // Blocks the test thread until the handler has run on a worker.
    EXPECT_TRUE(got.get());
  }
}

// ---- until_cancelled ----

asio::awaitable<int> mark_started(std::shared_ptr<std::atomic<bool>> started) {
  started->store(true);
  co_return 9;
}

// With the token already cancelled, the operation must not start at all.
TEST_F(TaskTest, RaceLooksAtTheTokenBeforeStartingTheOperation) {
  ta::CancellationToken t;
  t.cancel();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto r = ta::block_on(rt, ta::until_cancelled(t, mark_started(started)));
  EXPECT_FALSE(r.has_value());
  // `started` stays false, so mark_started never ran.
  EXPECT_FALSE(started->load());
}

TEST_F(TaskTest, RaceGivesTheOperationsValueWhenItWins) {
  ta::CancellationToken t;
  auto r = ta::block_on(rt, ta::until_cancelled(t, value_after(4, 1ms)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 4);
}

asio::awaitable<std::optional<int>> race_recv(ta::CancellationToken t,
                                              ta::BroadcastReceiver<int> rx) {
  // `r` is empty when the token wins; otherwise it holds the receive's result, which the second
  // dereference unwraps.
  auto r = co_await ta::until_cancelled(t, rx.recv());
  if (!r) {
    co_return std::nullopt;
  }
  co_return **r;
}

TEST_F(TaskTest, CancellationEndsAPendingWait) {
  ta::CancellationToken root;
  auto [tx, rx] = ta::Broadcast<int>::create(4);
  auto h = ta::spawn(rt, race_recv(root.child(), std::move(rx)));
  // Lets the task park in its receive, so the cancel ends a pending wait.
  std::this_thread::sleep_for(20ms);
  root.cancel();
  auto r = ta::block_on(rt, h.join());
  ASSERT_TRUE(r);
  // The task itself succeeded; its value is empty because the token won.
  EXPECT_FALSE(r->has_value());
}

TEST_F(TaskTest, AFailingOperationEndsTheRaceAtOnceWithItsFailure) {
  // The token is never cancelled: a race that waited for it would hang.
  ta::CancellationToken t;
  EXPECT_THROW(ta::block_on(rt, ta::until_cancelled(t, fails_after(5ms))), std::runtime_error);
  EXPECT_FALSE(t.is_cancelled());
}

asio::awaitable<void> unit_op() { co_await ta::sleep_for(1ms); }

// With a void operation the race gives a bool: true when the operation finished first, false when
// the token won.
TEST_F(TaskTest, RaceWithoutAValueTellsWhoWon) {
  ta::CancellationToken t;
  EXPECT_TRUE(ta::block_on(rt, ta::until_cancelled(t, unit_op())));
  t.cancel();
  EXPECT_FALSE(ta::block_on(rt, ta::until_cancelled(t, unit_op())));
}

// Neither side of this race can end, so only an abort can finish the task.
asio::awaitable<void> race_forever(ta::CancellationToken never) {
  ta::CancellationToken other;
  co_await ta::until_cancelled(never, other.cancelled());
}

TEST_F(TaskTest, AbortReachesATaskWaitingInARace) {
  ta::CancellationToken never;
  auto h = ta::spawn(rt, race_forever(never));
  std::this_thread::sleep_for(20ms);
  h.abort();
  auto r = ta::block_on(rt, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

asio::awaitable<bool> announce_then_wait(ta::WatchSender<int> started,
                                         ta::WatchReceiver<int> wake) {
  started.send(1);
  auto changed = co_await wake.changed();
  co_return changed;
}

// Once the race is under way, ends both of its sides at once.
asio::awaitable<void> end_both_sides(ta::WatchReceiver<int> started, ta::WatchSender<int> wake,
                                     ta::CancellationToken t) {
  auto seen = co_await started.changed();
  (void)seen;
  wake.send(1);
  t.cancel();
}

// Each round races a fresh token against a wait, both ended together by another task
// (so from another worker); gives how many rounds ended with a sound outcome.
asio::awaitable<int> token_races(ta::Runtime& rt, int rounds) {
  int sound = 0;
  for (int i = 0; i < rounds; ++i) {
    // Fresh token and watches each round, so no state carries over between rounds.
    ta::CancellationToken t;
    auto [started_tx, started_rx] = ta::Watch<int>::create(0);
    auto [wake_tx, wake_rx] = ta::Watch<int>::create(0);
    auto ender = ta::spawn(rt, end_both_sides(std::move(started_rx), std::move(wake_tx), t));
    auto r = co_await ta::until_cancelled(
        t, announce_then_wait(std::move(started_tx), std::move(wake_rx)));
    // A round is sound when the token won, giving an empty result, or the wait won and saw the
    // change.
    if (!r.has_value() || *r) {
      ++sound;
    }
    // Joins the helper before the next round, so no round overlaps the next.
    auto e = co_await ender.join();
    (void)e;
  }
  co_return sound;
}

// Whichever side wins, the race must end on the racing task's own strand: a token side
// ended on another thread cancels the other side while that side runs on the strand
// (a data race TSan reports).
TEST_F(TaskTest, TokenAndWaitEndingTogetherFromAnotherWorker) {
  // Four racers of 200 rounds each; every racer must report all 200 rounds as sound.
  constexpr int kTasks = 4;
  constexpr int kRounds = 200;
  std::vector<ta::JoinHandle<int>> racers;
  for (int i = 0; i < kTasks; ++i) {
    racers.push_back(ta::spawn(rt, token_races(rt, kRounds)));
  }
  for (auto& h : racers) {
    auto r = ta::block_on(rt, h.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kRounds);
  }
}

}  // namespace
