// Broadcast and watch semantics, as the runtime's channels and the client-count watch
// rely on them.
#include <tarvo/async/broadcast.hpp>
#include <tarvo/async/cancellation.hpp>
#include <tarvo/async/runtime.hpp>
#include <tarvo/async/task.hpp>
#include <tarvo/async/time.hpp>
#include <tarvo/async/watch.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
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

struct Frame {
  std::vector<std::uint8_t> raw;
  int seq = 0;
};

// Once the channel has gone round, records written in place and taken in batches
// keep circulating the same buffers: no allocation per record. Both with one
// receiver (records handed over) and with two (records copied to each).
TEST(BroadcastBatchTest, RecordsWrittenInPlaceReuseTheirBuffers) {
  ta::Runtime rt(ta::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  constexpr int kCapacity = 8;
  for (int receivers : {1, 2}) {
    SCOPED_TRACE(receivers);
    auto [tx, rx] = ta::Broadcast<Frame>::create(kCapacity);
    std::optional<ta::BroadcastReceiver<Frame>> second;
    if (receivers == 2) {
      second.emplace(tx.subscribe());
    }
    std::set<const std::uint8_t*> known;
    int seq = 0;
    for (int round = 0; round < 12; ++round) {
      for (int i = 0; i < kCapacity; ++i, ++seq) {
        tx.send_with([seq](Frame& f) {
          f.raw.assign(100, static_cast<std::uint8_t>(seq));
          f.seq = seq;
        });
      }
      for (auto* r : {&rx, second ? &*second : nullptr}) {
        if (r == nullptr) {
          continue;
        }
        auto got = ta::block_on(rt, r->recv_many(kCapacity));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), static_cast<std::size_t>(kCapacity));
        for (int i = 0; i < kCapacity; ++i) {
          const Frame& f = (*got)[static_cast<std::size_t>(i)];
          EXPECT_EQ(f.seq, seq - kCapacity + i);
          EXPECT_EQ(f.raw, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(f.seq)));
          // The first two rounds fill the slots and the batch with buffers of their own.
          if (round < 2) {
            known.insert(f.raw.data());
          } else {
            EXPECT_TRUE(known.count(f.raw.data())) << "record " << f.seq << " got a new buffer";
          }
        }
      }
    }
  }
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
