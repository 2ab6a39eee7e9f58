// AsyncMutex, AsyncRwLock and Semaphore: exclusion, hand-over order, and waits that keep
// worker threads free.
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/mutex.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/rwlock.hpp"
#include "tarvo/async/semaphore.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ta = tarvo::async;
using namespace std::chrono_literals;

namespace {

// With one worker thread, tasks start in spawn order and run until they wait, so a
// block_on() of a no-op returns only after every task spawned before it has queued up.
ta::RuntimeOptions single_worker() {
  return ta::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1};
}

asio::awaitable<void> noop() { co_return; }

void settle(ta::Runtime& rt) { ta::block_on(rt, noop()); }

// Deliberately unsynchronised: only the async lock under test keeps it sound, so a
// broken lock shows as a wrong count here and as a data race under TSan.
struct Shared {
  ta::AsyncMutex mutex;
  ta::AsyncRwLock rw;
  long counter = 0;
  std::vector<std::string> order;
  std::atomic<int> readers_inside{0};
  std::atomic<int> max_readers_inside{0};
};

// Reads the counter, waits with the guard still held, then writes seen + 1. If another task got in
// during the wait, both would write the same value and an increment would be lost.
asio::awaitable<void> bump(std::shared_ptr<Shared> s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // The guard is local to the loop body, so it is released at the end of each round and the
    // tasks take turns round by round.
    auto g = co_await s->mutex.lock();
    const long seen = s->counter;
    co_await ta::sleep_for(0ms);  // give others the chance to break in
    s->counter = seen + 1;
  }
}

TEST(AsyncMutexTest, ExcludesAcrossWaitsUnderContention) {
  ta::Runtime rt;
  auto s = std::make_shared<Shared>();
  ta::TaskSet<void> set;
  for (int t = 0; t < 8; ++t) {
    set.spawn(rt, bump(s, 100));
  }
  while (ta::block_on(rt, set.join_next())) {
  }
  // Eight tasks of 100 rounds each reach 8 × 100 = 800 only if no increment was lost.
  EXPECT_EQ(s->counter, 800);
}

asio::awaitable<void> take_and_note(std::shared_ptr<Shared> s, std::string name) {
  auto g = co_await s->mutex.lock();
  s->order.push_back(name);
}

TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrder) {
  ta::Runtime rt(single_worker());
  auto s = std::make_shared<Shared>();
  // try_lock() never waits. The guard tests true only when the lock was free, and the second call
  // fails because this one still holds it.
  auto held = s->mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(s->mutex.try_lock());
  ta::TaskSet<void> set;
  for (const char* name : {"start", "stop", "start again", "stop again"}) {
    set.spawn(rt, take_and_note(s, name));
  }
  // Each of the four tasks has now reached lock() and queued in spawn order, and none got in while
  // the lock is held.
  settle(rt);
  EXPECT_TRUE(s->order.empty());
  // Releasing hands the lock to the oldest waiter. Each later one gets it when the one before ends
  // and drops its guard.
  held->unlock();
  while (ta::block_on(rt, set.join_next())) {
  }
  EXPECT_EQ(s->order, (std::vector<std::string>{"start", "stop", "start again", "stop again"}));
}

asio::awaitable<bool> lock_within(std::shared_ptr<Shared> s, std::chrono::milliseconds d) {
  // The deadline wraps the lock wait, so g has a value only when the lock came first. The guard is
  // then released as the coroutine ends.
  auto g = co_await ta::until_deadline(ta::deadline_after(d), s->mutex.lock());
  co_return g.has_value();
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueue) {
  ta::Runtime rt;
  auto s = std::make_shared<Shared>();
  {
    auto held = s->mutex.try_lock();
    // The lock is held, so this wait gives up after 20 ms and its waiter must leave the queue.
    EXPECT_FALSE(ta::block_on(rt, lock_within(s, 20ms)));
    auto behind = ta::spawn(rt, take_and_note(s, "behind"));
    // Gives behind time to queue after the waiter that gave up, so the unlock must pass the lock
    // over the gone waiter to it.
    std::this_thread::sleep_for(10ms);
    held->unlock();
    ASSERT_TRUE(ta::block_on(rt, behind.join()));
  }
  EXPECT_EQ(s->order, (std::vector<std::string>{"behind"}));
  // The guard from try_lock() is a temporary and is dropped at once. Success shows no hold was
  // left behind.
  EXPECT_TRUE(s->mutex.try_lock());
}

// ---- AsyncRwLock ----

asio::awaitable<void> read_until(std::shared_ptr<Shared> s, ta::CancellationToken done) {
  // readers_inside goes up only after the shared lock is held and down before the guard goes, so
  // it counts current holders.
  auto g = co_await s->rw.lock_shared();
  ++s->readers_inside;
  co_await done.cancelled();
  --s->readers_inside;
}

asio::awaitable<void> write_note(std::shared_ptr<Shared> s, std::string name) {
  auto g = co_await s->rw.lock();
  // A reader still holding the lock would leave readers_inside above zero here.
  EXPECT_EQ(s->readers_inside.load(), 0);
  s->order.push_back(name);
  co_await ta::sleep_for(5ms);
}

asio::awaitable<void> read_note(std::shared_ptr<Shared> s, std::string name) {
  auto g = co_await s->rw.lock_shared();
  s->order.push_back(name);  // readers here never overlap with each other in this test
}

TEST(AsyncRwLockTest, ReadersShareAndAWriterWaitsForThem) {
  ta::Runtime rt;
  auto s = std::make_shared<Shared>();
  ta::CancellationToken done;
  ta::TaskSet<void> set;
  for (int i = 0; i < 4; ++i) {
    set.spawn(rt, read_until(s, done));
  }
  // Polls for up to 30 s so a slow machine does not fail it. The loop ends as soon as all four
  // readers are inside at once, which shows the shared lock admits them together.
  const auto until = ta::Clock::now() + 30s;
  while (s->readers_inside.load() < 4 && ta::Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s->readers_inside.load(), 4);
  set.spawn(rt, write_note(s, "writer"));
  // Gives the writer time to run if the lock let it in while the readers still hold it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s->order.empty());
  // Releases all four readers. The writer is admitted only after the last shared guard is gone.
  done.cancel();
  while (ta::block_on(rt, set.join_next())) {
  }
  EXPECT_EQ(s->order, (std::vector<std::string>{"writer"}));
}

TEST(AsyncRwLockTest, WaitingWriterHoldsBackLaterReaders) {
  ta::Runtime rt(single_worker());
  auto s = std::make_shared<Shared>();
  auto reading = s->rw.try_lock_shared();
  ASSERT_TRUE(reading);
  ta::TaskSet<void> set;
  set.spawn(rt, write_note(s, "writer"));
  settle(rt);
  // A writer is queued: new shared holds wait behind it, also the non-waiting kind.
  EXPECT_FALSE(s->rw.try_lock_shared());
  set.spawn(rt, read_note(s, "reader"));
  settle(rt);
  EXPECT_TRUE(s->order.empty());
  // The last shared hold goes, so the queued writer runs first and the reader only after the
  // writer's guard is dropped.
  reading->unlock();
  while (ta::block_on(rt, set.join_next())) {
  }
  EXPECT_EQ(s->order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(AsyncRwLockTest, TryLockSharedIsRefusedOnlyWhileAWriterHoldsOrWaits) {
  ta::Runtime rt;
  ta::AsyncRwLock rw;
  {
    auto r1 = rw.try_lock_shared();
    auto r2 = rw.try_lock_shared();
    EXPECT_TRUE(r1 && r2);
    EXPECT_FALSE(rw.try_lock());
  }
  {
    // r1 and r2 were dropped at the end of the previous block, so the exclusive hold is free.
    auto w = rw.try_lock();
    ASSERT_TRUE(w);
    EXPECT_FALSE(rw.try_lock_shared());
    EXPECT_FALSE(rw.try_lock());
  }
  EXPECT_TRUE(rw.try_lock_shared());
}

asio::awaitable<bool> write_unless(std::shared_ptr<Shared> s, ta::CancellationToken give_up) {
  // until_cancelled gives an empty result when give_up is cancelled before the lock is granted.
  auto g = co_await ta::until_cancelled(give_up, s->rw.lock());
  co_return g.has_value();
}

TEST(AsyncRwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
  ta::Runtime rt(single_worker());
  auto s = std::make_shared<Shared>();
  auto reading = s->rw.try_lock_shared();
  ta::CancellationToken give_up;
  auto writer = ta::spawn(rt, write_unless(s, give_up));
  settle(rt);
  auto reader = ta::spawn(rt, read_note(s, "reader"));
  settle(rt);
  EXPECT_TRUE(s->order.empty());  // held back by the queued writer
  give_up.cancel();
  // join() yields the task's own result. A true w means the task ended normally, and *w false
  // means the lock was never granted.
  auto w = ta::block_on(rt, writer.join());
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  // The reader got in while the first shared hold is still there.
  ASSERT_TRUE(ta::block_on(rt, reader.join()));
  EXPECT_EQ(s->order, (std::vector<std::string>{"reader"}));
}

asio::awaitable<void> release_later(std::shared_ptr<Shared> s,
                                    std::shared_ptr<ta::AsyncReadGuard> g) {
  co_await ta::sleep_for(20ms);
  s->order.push_back("released");
  g->unlock();
}

TEST(AsyncRwLockTest, WaitingWriterLeavesTheOnlyWorkerThreadFree) {
  ta::Runtime rt(ta::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto s = std::make_shared<Shared>();
  auto first = s->rw.try_lock_shared();
  ASSERT_TRUE(first);
  // Moves the guard into a shared_ptr so the releasing task can own it. g.reset() below leaves
  // that task as its only holder.
  auto g = std::make_shared<ta::AsyncReadGuard>(std::move(*first));
  // The writer waits first; the releasing task needs the same single worker to run.
  auto writer = ta::spawn(rt, write_note(s, "writer"));
  // Lets the writer reach its wait first. The releaser runs on the same single worker, so it can
  // only run while the writer is suspended rather than blocking.
  std::this_thread::sleep_for(10ms);
  auto releaser = ta::spawn(rt, release_later(s, g));
  g.reset();
  ASSERT_TRUE(ta::block_on(rt, writer.join()));
  ASSERT_TRUE(ta::block_on(rt, releaser.join()));
  EXPECT_EQ(s->order, (std::vector<std::string>{"released", "writer"}));
}

// ---- Semaphore ----

struct Gate {
  explicit Gate(std::size_t n) : sem(n) {}
  ta::Semaphore sem;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> refused{0};
};

asio::awaitable<void> admit_until(std::shared_ptr<Gate> g, ta::CancellationToken leave) {
  // The permit tests false when the acquire was refused, as after close(). Otherwise it is held
  // until the coroutine ends.
  auto p = co_await g->sem.acquire();
  if (!p) {
    ++g->refused;
    co_return;
  }
  const int now = ++g->inside;
  int max = g->max_inside.load();
  // Raises max_inside to now only while now is larger, and a failed compare_exchange_weak reloads
  // max. For example, with max 1 and now 2 it stores 2, but if another task stored 2 first the
  // loop stops, since 2 > 2 is false.
  while (now > max && !g->max_inside.compare_exchange_weak(max, now)) {
  }
  co_await leave.cancelled();
  --g->inside;
}

asio::awaitable<void> admit(std::shared_ptr<Gate> g) {
  ta::CancellationToken leave;
  // Because leave is cancelled before the wait, the task leaves as soon as it is let in and gives
  // its permit back.
  leave.cancel();
  co_await admit_until(g, leave);
}

TEST(SemaphoreTest, BoundsHowManyAreInsideAtOnce) {
  ta::Runtime rt;
  auto g = std::make_shared<Gate>(2);
  ta::CancellationToken leave;
  ta::TaskSet<void> set;
  for (int i = 0; i < 8; ++i) {
    set.spawn(rt, admit_until(g, leave));
  }
  const auto until = ta::Clock::now() + 30s;
  while (g->inside.load() < 2 && ta::Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Gives a third task the chance to get in wrongly before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g->inside.load(), 2);
  leave.cancel();
  while (ta::block_on(rt, set.join_next())) {
  }
  EXPECT_EQ(g->max_inside.load(), 2);
  EXPECT_EQ(g->refused.load(), 0);
  EXPECT_EQ(g->sem.available_permits(), 2u);
}

TEST(SemaphoreTest, CloseRefusesWaitersAndLaterAcquiresButKeepsHeldPermits) {
  ta::Runtime rt;
  auto g = std::make_shared<Gate>(1);
  auto held = g->sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(g->sem.try_acquire());
  auto waiter = ta::spawn(rt, admit(g));
  std::this_thread::sleep_for(20ms);
  // Closing refuses the task still waiting for the permit held above, while held stays valid.
  g->sem.close();
  ASSERT_TRUE(ta::block_on(rt, waiter.join()));
  EXPECT_EQ(g->refused.load(), 1);
  EXPECT_FALSE(ta::block_on(rt, g->sem.acquire()).has_value());
  held->release();
  // Releasing after close() does not reopen the semaphore, so the returned permit cannot be
  // acquired again.
  EXPECT_FALSE(g->sem.try_acquire());
}

TEST(SemaphoreTest, PermitOutlivesItsSemaphoreAndReleasedPermitIsHandedOn) {
  ta::Runtime rt;
  std::optional<ta::SemaphorePermit> kept;
  {
    ta::Semaphore sem(1);
    // kept's permit comes from sem, which ends at the close of this block before kept is reset.
    kept = sem.try_acquire();
    ASSERT_TRUE(kept);
  }
  kept.reset();  // gives back into a state nobody else holds: must not crash

  auto g = std::make_shared<Gate>(1);
  auto first = g->sem.try_acquire();
  auto waiter = ta::spawn(rt, admit(g));
  std::this_thread::sleep_for(20ms);
  // The freed permit goes to the waiting task, which is let in, leaves at once and gives it back.
  first->release();
  ASSERT_TRUE(ta::block_on(rt, waiter.join()));
  EXPECT_EQ(g->max_inside.load(), 1);
  EXPECT_EQ(g->sem.available_permits(), 1u);
}

}  // namespace
