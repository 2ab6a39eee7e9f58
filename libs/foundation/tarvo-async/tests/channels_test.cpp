// Broadcast and watch semantics, as the runtime's channels and the client-count watch
// rely on them.
#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/ready_set.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ta = tarvo::async;
using namespace std::chrono_literals;

namespace {

using Rx = ta::BroadcastReceiver<int>;
using Tx = ta::BroadcastSender<int>;

// How a test receives: one record at a time (0), or up to that many at once.
using ReceiveForm = std::size_t;

// One receive of either form, appending what came to `seen` (Lagged as a negative
// count); false once Closed.
asio::awaitable<bool> receive_into(Rx& rx, ReceiveForm form, std::vector<long>& seen) {
  if (form == 0) {
    auto r = co_await rx.recv();
    if (r) {
      seen.push_back(*r);
      co_return true;
    }
    if (r.error().is_lagged()) {
      seen.push_back(-static_cast<long>(r.error().missed));
      co_return true;
    }
    co_return false;
  }
  auto r = co_await rx.recv_many(form);
  if (r) {
    EXPECT_FALSE(r->empty());
    EXPECT_LE(r->size(), form);
    seen.insert(seen.end(), r->begin(), r->end());
    co_return true;
  }
  if (r.error().is_lagged()) {
    seen.push_back(-static_cast<long>(r.error().missed));
    co_return true;
  }
  co_return false;
}

// Everything a receiver gets until Closed, Lagged shown as a negative count.
asio::awaitable<std::vector<long>> drain(Rx rx, ReceiveForm form) {
  std::vector<long> seen;
  while (co_await receive_into(rx, form, seen)) {
  }
  co_return seen;
}

asio::awaitable<void> send_range(Tx tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    tx.send(i);
    if (i % 16 == 0) {
      co_await ta::sleep_for(0ms);
    }
  }
}

class BroadcastTest : public ::testing::Test {
 protected:
  ta::Runtime rt;
};

// The channel's rules hold for both ways of receiving.
class BroadcastReceiveTest : public BroadcastTest,
                             public ::testing::WithParamInterface<ReceiveForm> {
 protected:
  ReceiveForm form() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Forms, BroadcastReceiveTest, ::testing::Values(0, 1, 3, 64),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("OneByOne")
                                                  : "Batches" + std::to_string(info.param);
                         });

TEST_P(BroadcastReceiveTest, RecordSentWithoutReceiverIsDroppedAndLaterReceiverSeesOnlyNewRecords) {
  auto [tx, first] = ta::Broadcast<int>::create(8);
  { Rx gone = std::move(first); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);

  Rx rx = tx.subscribe();
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  EXPECT_EQ(tx.send(2), 1u);

  Rx late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  { Tx done = std::move(tx); }

  EXPECT_EQ(ta::block_on(rt, drain(std::move(rx), form())), (std::vector<long>{2, 3}));
  EXPECT_EQ(ta::block_on(rt, drain(std::move(late), form())), (std::vector<long>{3}));
}

TEST_P(BroadcastReceiveTest, LaggingReceiverIsToldOnceThenReadsTheNewestRecordsInOrder) {
  auto [tx, rx] = ta::Broadcast<int>::create(256);
  for (int i = 0; i < 257; ++i) {
    tx.send(i);
  }
  { Tx done = std::move(tx); }

  std::vector<long> expected{-1};
  for (int i = 1; i < 257; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(ta::block_on(rt, drain(std::move(rx), form())), expected);
}

TEST_F(BroadcastTest, LagCountsEveryOverwrittenRecord) {
  auto [tx, rx] = ta::Broadcast<int>::create(4);
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
  }
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ta::RecvError{ta::RecvError::Kind::Lagged, 6}));
  EXPECT_EQ(*rx.try_recv(), 6);
}

TEST_F(BroadcastTest, ClosedOnlyAfterDrainAndEverySenderGone) {
  auto [tx, rx] = ta::Broadcast<int>::create(8);
  Tx second = tx;
  tx.send(1);
  { Tx done = std::move(tx); }
  second.send(2);
  EXPECT_EQ(*rx.try_recv(), 1);
  // One sender is left: nothing to read is "empty", not "closed".
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  second.send(3);
  { Tx done = std::move(second); }
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_TRUE(rx.try_recv().error().is_closed());
}

TEST_P(BroadcastReceiveTest, WaitingReceiverIsWokenBySendAndByTheLastSenderGoing) {
  auto [tx, rx] = ta::Broadcast<int>::create(8);
  auto reader = ta::spawn(rt, drain(std::move(rx), form()));
  std::this_thread::sleep_for(30ms);
  tx.send(7);
  std::this_thread::sleep_for(30ms);
  { Tx done = std::move(tx); }
  auto r = ta::block_on(rt, reader.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<long>{7}));
}

TEST_P(BroadcastReceiveTest, ConcurrentSendersKeepEachSendersOrderForEveryReceiver) {
  constexpr int per_sender = 500;
  auto [tx, rx1] = ta::Broadcast<int>::create(4096);
  Rx rx2 = tx.subscribe();
  auto a = ta::spawn(rt, drain(std::move(rx1), form()));
  auto b = ta::spawn(rt, drain(std::move(rx2), form()));
  {
    ta::TaskSet<void> senders;
    for (int s = 0; s < 4; ++s) {
      senders.spawn(rt, send_range(tx, s * per_sender, (s + 1) * per_sender));
    }
    { Tx done = std::move(tx); }
    while (ta::block_on(rt, senders.join_next())) {
    }
  }
  for (auto* h : {&a, &b}) {
    auto r = ta::block_on(rt, h->join());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 4u * per_sender);
    std::vector<long> last(4, -1);
    for (long v : *r) {
      const auto s = static_cast<std::size_t>(v / per_sender);
      EXPECT_GT(v, last[s]);
      last[s] = v;
    }
  }
}

asio::awaitable<std::vector<long>> recv_with_cancels(Rx rx, ReceiveForm form) {
  // A receive that loses a race must not lose the record that comes after it.
  std::vector<long> seen;
  for (;;) {
    auto more = co_await ta::until_deadline(ta::deadline_after(1ms), receive_into(rx, form, seen));
    if (more && !*more) {
      co_return seen;
    }
  }
}

TEST_P(BroadcastReceiveTest, CancelledReceiveLosesNoRecord) {
  auto [tx, rx] = ta::Broadcast<int>::create(64);
  auto reader = ta::spawn(rt, recv_with_cancels(std::move(rx), form()));
  for (int i = 0; i < 40; ++i) {
    tx.send(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
  }
  { Tx done = std::move(tx); }
  auto r = ta::block_on(rt, reader.join());
  ASSERT_TRUE(r);
  std::vector<long> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(*r, expected);
}

TEST_F(BroadcastTest, ResubscribedReceiverStartsAtTheNextRecord) {
  auto [tx, rx] = ta::Broadcast<std::string>::create(4);
  tx.send("a");
  auto again = rx.resubscribe();
  tx.send("b");
  EXPECT_EQ(*rx.try_recv(), "a");
  EXPECT_EQ(*again.try_recv(), "b");
}

asio::awaitable<std::vector<std::size_t>> batch_sizes(Rx rx) {
  std::vector<std::size_t> batches;
  for (;;) {
    auto r = co_await rx.recv_many(4096);
    if (!r) {
      co_return batches;
    }
    batches.push_back(r->size());
  }
}

asio::awaitable<void> hold_the_worker(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  co_return;
}

// A receiver's worker is busy while records pile up: once it runs it takes them
// all in one batch, however many sends there were.
TEST(BroadcastBatchTest, AWokenReceiverTakesEverythingQueuedAtOnce) {
  ta::Runtime rt(ta::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto [tx, rx] = ta::Broadcast<int>::create(2048);
  auto reader = ta::spawn(rt, batch_sizes(std::move(rx)));
  std::this_thread::sleep_for(20ms);  // parked by now
  // The one worker sleeps: the receiver is woken by the first send, but cannot run.
  auto holder = ta::spawn(rt, hold_the_worker(200ms));
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 1000; ++i) {
    tx.send(i);
  }
  { Tx done = std::move(tx); }
  auto r = ta::block_on(rt, reader.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::size_t>{1000}));
  EXPECT_TRUE(ta::block_on(rt, holder.join()));
}

// What a batch reader saw of a channel that a faster sender overran.
struct Overrun {
  std::uint64_t records = 0, missed = 0, lags = 0;
  bool in_order = true;
};

asio::awaitable<Overrun> read_overrun(Rx rx) {
  Overrun seen;
  int last = -1;
  for (;;) {
    auto r = co_await rx.recv_many(1024);
    if (!r) {
      if (!r.error().is_lagged()) co_return seen;
      seen.missed += r.error().missed;
      ++seen.lags;
      continue;
    }
    for (int v : *r) {
      seen.in_order = seen.in_order && v > last;
      last = v;
    }
    seen.records += r->size();
    // At most one channel-full a millisecond: far slower than the sender, even
    // under a sanitizer on a busy machine.
    co_await ta::sleep_for(1ms);
  }
}

// A batch reader that a faster sender overruns again and again, while it takes
// its batches: every record is either read once, in order, or counted in a lag.
TEST(BroadcastBatchTest, AnOverrunBatchReaderLosesNoCount) {
  ta::Runtime rt(ta::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = ta::Broadcast<int>::create(256);
  auto reader = ta::spawn(rt, read_overrun(std::move(rx)));
  std::this_thread::sleep_for(20ms);
  constexpr int kSent = 300000;
  for (int i = 0; i < kSent; ++i) {
    tx.send(i);
  }
  { Tx done = std::move(tx); }
  auto r = ta::block_on(rt, reader.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->in_order);
  EXPECT_GT(r->lags, 0u);
  EXPECT_EQ(r->records + r->missed, static_cast<std::uint64_t>(kSent));
}

// A record that counts its live copies: the test holds one reference itself.
struct Tracked {
  std::shared_ptr<int> life;
  int seq = 0;
};

long live(const std::shared_ptr<int>& life) { return life.use_count() - 1; }

// The channel's storage follows the records it holds, not its capacity: a record
// stays only until every receiver subscribed when it was sent has taken it (or
// given up), and the room goes with the records.
TEST(BroadcastStorageTest, AChannelGrowsWithTheRecordsItHoldsAndGivesThemBack) {
  auto life = std::make_shared<int>(0);
  auto [tx, a] = ta::Broadcast<Tracked>::create(4096);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.room(), 0u);

  for (int i = 0; i < 100; ++i) {
    tx.send(Tracked{life, i});
  }
  EXPECT_EQ(tx.held(), 100u);
  EXPECT_EQ(live(life), 100);
  EXPECT_GE(tx.room(), 100u);
  EXPECT_LT(tx.room(), 200u);

  // Taken by one receiver of two: held for the other.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a.try_recv()->seq, i);
  }
  EXPECT_EQ(tx.held(), 100u);
  EXPECT_EQ(live(life), 100);

  for (int i = 0; i < 90; ++i) {
    EXPECT_EQ(b.try_recv()->seq, i);
  }
  EXPECT_EQ(tx.held(), 10u);
  EXPECT_EQ(live(life), 10);
  EXPECT_LE(tx.room(), 64u);
  for (int i = 90; i < 100; ++i) {
    EXPECT_EQ(b.try_recv()->seq, i);
  }
  // Only a few empty slots stay, for the next record.
  EXPECT_EQ(tx.held(), 0u);
  EXPECT_LE(tx.room(), 4u);
  EXPECT_EQ(live(life), 0);

  // A receiver that goes gives up its share: the other one's records stay.
  for (int i = 100; i < 150; ++i) {
    tx.send(Tracked{life, i});
  }
  EXPECT_EQ(a.try_recv()->seq, 100);
  { auto gone = std::move(b); }
  EXPECT_EQ(tx.held(), 49u);
  EXPECT_EQ(live(life), 49);
  { auto gone = std::move(a); }
  EXPECT_EQ(tx.held(), 0u);
  EXPECT_EQ(tx.room(), 0u);
  EXPECT_EQ(live(life), 0);
}

// A receiver that no longer needs what is old lets go of all but the newest
// records held for it: the others' share stays, the storage shrinks with what
// is left, and it goes on in order with the newest ones.
TEST(BroadcastStorageTest, ASkipKeepsTheNewestRecordsAndGivesTheRestBack) {
  auto life = std::make_shared<int>(0);
  auto [tx, a] = ta::Broadcast<Tracked>::create(4096);
  auto b = tx.subscribe();
  for (int i = 0; i < 1000; ++i) tx.send(Tracked{life, i});
  EXPECT_EQ(a.held(), 1000u);

  EXPECT_EQ(a.skip_to_newest(10), 990u);
  EXPECT_EQ(a.held(), 10u);
  // b still holds them all.
  EXPECT_EQ(live(life), 1000);
  EXPECT_EQ(b.skip_to_newest(2000), 0u);
  EXPECT_EQ(b.skip_to_newest(5), 995u);
  EXPECT_EQ(tx.held(), 10u);
  EXPECT_EQ(live(life), 10);
  EXPECT_LE(tx.room(), 64u);

  // The skip is no lag: the next records come, in order.
  EXPECT_EQ(a.try_recv()->seq, 990);
  EXPECT_EQ(b.try_recv()->seq, 995);
  EXPECT_EQ(a.skip_to_newest(0), 9u);
  EXPECT_EQ(a.held(), 0u);
  EXPECT_TRUE(a.try_recv().error().is_empty());

  // A receiver that lagged skips from the oldest record still held.
  auto [small_tx, small] = ta::Broadcast<int>::create(4);
  for (int i = 0; i < 10; ++i) small_tx.send(i);
  EXPECT_EQ(small.held(), 4u);
  EXPECT_EQ(small.skip_to_newest(1), 3u);
  EXPECT_EQ(*small.try_recv(), 9);
  EXPECT_TRUE(small.try_recv().error().is_empty());
  { auto gone = std::move(small_tx); }
  EXPECT_TRUE(small.try_recv().error().is_closed());
}

// A burst taken in one batch gives its room back at once, and a trickle then
// goes through the few slots that stay, in order.
TEST(BroadcastStorageTest, ABurstTakenInOneBatchGivesItsRoomBackAtOnce) {
  auto life = std::make_shared<int>(0);
  auto [tx, rx] = ta::Broadcast<Tracked>::create(4096);
  for (int i = 0; i < 3000; ++i) {
    tx.send(Tracked{life, i});
  }
  EXPECT_GE(tx.room(), 3000u);
  auto batch = rx.try_recv_many(4096);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3000u);
  EXPECT_EQ(batch->back().seq, 2999);
  EXPECT_EQ(tx.held(), 0u);
  EXPECT_LE(tx.room(), 4u);

  for (int i = 3000; i < 3010; ++i) {
    tx.send(Tracked{life, i});
    auto one = rx.try_recv_many(16);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().seq, i);
    EXPECT_LE(tx.room(), 4u);
  }
  EXPECT_TRUE(rx.try_recv_many(16).error().is_empty());
}

// Capacity, lagging and order are those of a channel allocated whole: a full
// channel overwrites its oldest record, the receiver that had not taken it is told
// how many it lost and goes on with the oldest held, and a receiver that keeps up
// loses nothing meanwhile.
TEST(BroadcastStorageTest, AFullChannelOverwritesTheOldestAndALaggingReceiverGoesOnInOrder) {
  auto life = std::make_shared<int>(0);
  auto [tx, slow] = ta::Broadcast<Tracked>::create(4);
  auto fast = tx.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 10; ++i) {
    tx.send(Tracked{life, i});
    fast_seen.push_back(fast.try_recv()->seq);
    EXPECT_LE(tx.held(), 4u);
    EXPECT_LE(live(life), 4);
  }
  EXPECT_EQ(fast_seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(fast.try_recv().error().is_empty());

  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (ta::RecvError{ta::RecvError::Kind::Lagged, 6}));
  for (int i = 6; i < 10; ++i) {
    EXPECT_EQ(slow.try_recv()->seq, i);
  }
  EXPECT_EQ(live(life), 0);
  { auto done = std::move(tx); }
  EXPECT_TRUE(slow.try_recv().error().is_closed());
  EXPECT_TRUE(fast.try_recv().error().is_closed());
}

// A batch is the receiver's until its next call; a receiver that then finds
// nothing and waits keeps none of it.
TEST(BroadcastStorageTest, AWaitingBatchReceiverKeepsNoRecord) {
  ta::Runtime rt(ta::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto life = std::make_shared<int>(0);
  auto [tx, rx] = ta::Broadcast<Tracked>::create(1024);
  for (int i = 0; i < 10; ++i) {
    tx.send(Tracked{life, i});
  }
  auto first = ta::block_on(rt, rx.recv_many(64));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 10u);
  EXPECT_EQ(first->back().seq, 9);
  EXPECT_EQ(tx.held(), 0u);
  EXPECT_LE(tx.room(), 4u);
  EXPECT_EQ(live(life), 10);  // in the batch

  auto next = ta::spawn(rt, rx.recv_many(64));
  for (int i = 0; i < 500 && live(life) != 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(live(life), 0);
  tx.send(Tracked{life, 10});
  auto second = ta::block_on(rt, next.join());
  ASSERT_TRUE(second && *second);
  ASSERT_EQ((*second)->size(), 1u);
  EXPECT_EQ((*second)->front().seq, 10);
}

// ---- ReadySet ----

std::vector<std::uint64_t> taken(const ta::ReadySet& ready) {
  std::vector<std::uint64_t> keys;
  ready.take(keys);
  return keys;
}

// An armed receiver is listed once, when it first has something to take (a
// record, or the close), in the order the channels became ready; one that
// already has something is listed at once; sends into a channel already
// listed list nothing more until it is armed again.
TEST(ReadySetTest, AnArmedReceiverIsListedOnceWhenItHasSomethingToTake) {
  ta::ReadySet ready;
  auto [tx0, rx0] = ta::Broadcast<int>::create(16);
  auto [tx1, rx1] = ta::Broadcast<int>::create(16);
  auto [tx2, rx2] = ta::Broadcast<int>::create(16);
  tx2.send(20);
  rx0.notify_when_ready(ready, 0);
  rx1.notify_when_ready(ready, 1);
  rx2.notify_when_ready(ready, 2);
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{2}));

  tx1.send(10);
  tx0.send(0);
  tx0.send(1);
  tx1.send(11);
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_TRUE(taken(ready).empty());

  // Armed again before it was drained: listed at once.
  auto first = rx0.try_recv_many(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front(), 0);
  rx0.notify_when_ready(ready, 0);
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{0}));

  // Drained, armed, and then the channel closes: listed, and the receiver
  // finds the close.
  auto rest = rx2.try_recv_many(8);
  ASSERT_TRUE(rest);
  rx2.notify_when_ready(ready, 2);
  EXPECT_TRUE(taken(ready).empty());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{2}));
  auto closed = rx2.try_recv_many(8);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
}

// A level notice lists its key once the channel holds that many records: at
// once when it does, else from the send that brings it there, and once only.
// A later arming takes the place of one not yet set off.
TEST(ReadySetTest, ALevelNoticeIsListedOnceTheChannelHoldsThatMany) {
  ta::ReadySet ready;
  auto [tx, rx] = ta::Broadcast<int>::create(16);
  rx.notify_when_holding(ready, 7, 4);
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_TRUE(taken(ready).empty());
  tx.send(3);
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{7}));
  tx.send(4);
  EXPECT_TRUE(taken(ready).empty());

  // Already there: at once.
  rx.notify_when_holding(ready, 8, 5);
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{8}));

  // Taken below the level, armed twice: only the later arming counts.
  ASSERT_TRUE(rx.try_recv_many(16));
  rx.notify_when_holding(ready, 1, 2);
  rx.notify_when_holding(ready, 2, 3);
  tx.send(5);
  tx.send(6);
  EXPECT_TRUE(taken(ready).empty());
  tx.send(7);
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{2}));

  // An arming left by the last receiver goes with it.
  rx.notify_when_holding(ready, 3, 100);
  { auto gone = std::move(rx); }
  for (int i = 0; i < 20; ++i) tx.send(i);
  EXPECT_TRUE(taken(ready).empty());
}

// The set's waiting task is woken by a send from another thread; a wait
// that is cancelled first loses no key.
TEST(ReadySetTest, AWaitIsWokenByASendAndACancelledWaitLosesNoKey) {
  ta::Runtime rt(ta::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  ta::ReadySet ready;
  auto [tx, rx] = ta::Broadcast<int>::create(16);
  rx.notify_when_ready(ready, 7);

  ta::CancellationToken stop;
  auto cut = ta::spawn(rt, ta::until_cancelled(stop, ready.wait()));
  std::this_thread::sleep_for(20ms);
  stop.cancel();
  auto cut_short = ta::block_on(rt, cut.join());
  ASSERT_TRUE(cut_short);
  EXPECT_FALSE(*cut_short);

  auto woken = ta::spawn(rt, ready.wait());
  std::thread sender([tx = tx] { tx.send(1); });
  sender.join();
  EXPECT_TRUE(ta::block_on(rt, woken.join()));
  EXPECT_EQ(taken(ready), (std::vector<std::uint64_t>{7}));
}

// An arming holds no record, and one left behind by a receiver that went
// (or by a channel that went) is dropped with the channel: its key comes
// once at most, and nothing leaks.
TEST(ReadySetTest, AnArmingLeftByAReceiverThatWentHoldsNothing) {
  ta::ReadySet ready;
  auto life = std::make_shared<int>(0);
  {
    auto [tx, rx] = ta::Broadcast<Tracked>::create(16);
    tx.send(Tracked{life, 0});
    auto got = rx.try_recv_many(4);
    ASSERT_TRUE(got);
    EXPECT_EQ(live(life), 1);  // in the batch
    rx.notify_when_ready(ready, 3);
    EXPECT_EQ(live(life), 0);  // armed: the batch went
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(Tracked{life, 1}), 0u);  // nobody listens: dropped
  }
  EXPECT_LE(taken(ready).size(), 1u);
  {
    auto [tx, rx] = ta::Broadcast<int>::create(16);
    rx.notify_when_ready(ready, 4);
  }
  // The last sender's going lists it, or the channel dropped it unlisted.
  EXPECT_LE(taken(ready).size(), 1u);
  EXPECT_EQ(live(life), 0);
}

// ---- Watch ----

using WRx = ta::WatchReceiver<std::uint32_t>;
using WTx = ta::WatchSender<std::uint32_t>;

asio::awaitable<std::vector<std::uint32_t>> watch_all(WRx rx) {
  std::vector<std::uint32_t> seen;
  while (co_await rx.changed()) {
    seen.push_back(rx.borrow_and_update());
  }
  co_return seen;
}

class WatchTest : public ::testing::Test {
 protected:
  ta::Runtime rt;
};

TEST_F(WatchTest, SubscribingMarksTheCurrentValueSeenAndChangesCoalesce) {
  auto [tx, first] = ta::Watch<std::uint32_t>::create(0);
  tx.send(5);
  WRx rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 5u);
  EXPECT_TRUE(first.has_changed());

  tx.send(6);
  tx.send(7);
  tx.send(8);
  { WTx done = std::move(tx); }
  EXPECT_EQ(ta::block_on(rt, watch_all(std::move(rx))), (std::vector<std::uint32_t>{8}));
}

TEST_F(WatchTest, ChangeAfterTheSenderIsGoneIsDeliveredOnceThenClosed) {
  auto [tx, rx] = ta::Watch<std::uint32_t>::create(0);
  tx.send(1);
  { WTx done = std::move(tx); }
  EXPECT_TRUE(ta::block_on(rt, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 1u);
  EXPECT_FALSE(ta::block_on(rt, rx.changed()));
  EXPECT_FALSE(ta::block_on(rt, rx.changed()));
}

TEST_F(WatchTest, WaitingReceiverWakesOnSendAndOnSenderGone) {
  auto [tx, rx] = ta::Watch<std::uint32_t>::create(0);
  auto watcher = ta::spawn(rt, watch_all(std::move(rx)));
  std::this_thread::sleep_for(30ms);
  tx.send(1);
  std::this_thread::sleep_for(30ms);
  tx.send(2);
  std::this_thread::sleep_for(30ms);
  { WTx done = std::move(tx); }
  auto r = ta::block_on(rt, watcher.join());
  ASSERT_TRUE(r);
  // A slow machine may coalesce the two sends; the newest value is never lost.
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->back(), 2u);
  EXPECT_LE(r->size(), 2u);
}

TEST_F(WatchTest, ReceiverCountFollowsCopiesAndDrops) {
  auto [tx, rx] = ta::Watch<std::uint32_t>::create(0);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    WRx copy = rx;
    WRx sub = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { WRx gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // A value sent without receivers is kept for the next subscriber, which counts it seen.
  EXPECT_EQ(tx.send(4), 0u);
  WRx late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 4u);
}

TEST_F(WatchTest, CancelledWaitMarksNothingSeen) {
  auto [tx, rx] = ta::Watch<std::uint32_t>::create(0);
  ta::CancellationToken token;
  token.cancel();
  EXPECT_FALSE(ta::block_on(rt, ta::until_cancelled(token, rx.changed())).has_value());
  auto r = ta::block_on(rt, ta::until_deadline(ta::deadline_after(20ms), rx.changed()));
  EXPECT_FALSE(r.has_value());
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(ta::block_on(rt, rx.changed()));
}

}  // namespace
