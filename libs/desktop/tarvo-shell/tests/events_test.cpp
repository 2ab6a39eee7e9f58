// The event path without a window: names, order, batches, and the bounded
// queue that makes an emitter wait for room.

#include "tarvo/shell/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"

namespace tarvo::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventNameTest, OnlyTheAllowedCharactersPass) {
  for (std::string_view ok : {"quelta:state", "a-b/c_d:9", "X"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  for (std::string_view bad : {"", "quelta state", "quelta.frame", "ünï", "a\nb", "a*"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(EventQueueTest, ABadNameIsRefusedAndNothingIsQueued) {
  auto queue = std::make_shared<EventQueue>(4);
  queue->listen("quelta.frame");
  AppHandle app(queue);
  auto r = app.try_emit("quelta.frame", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EmitError::Kind::InvalidName);
  EXPECT_EQ(r.error().message,
            "invalid event name `quelta.frame`: only letters, digits, '-', '/', ':' and '_' are "
            "allowed");
  EXPECT_EQ(queue->size(), 0u);
}

TEST(EventQueueTest, OnlyListenedNamesAreQueuedInOrderAndOneWakeUpPerBatch) {
  auto queue = std::make_shared<EventQueue>(16);
  int wakeups = 0;
  queue->set_wakeup([&wakeups] { ++wakeups; });
  AppHandle app(queue);
  queue->listen("quelta:frame");
  queue->listen("quelta:state");
  queue->listen("quelta:state");
  queue->unlisten("quelta:state");  // still listened once
  ASSERT_TRUE(app.try_emit("quelta:frame", "1"));
  ASSERT_TRUE(app.try_emit("quelta:data", "dropped"));
  ASSERT_TRUE(app.try_emit("quelta:state", "2"));
  ASSERT_TRUE(app.try_emit("quelta:frame", "3"));
  EXPECT_EQ(wakeups, 1);
  auto batch = queue->take_all();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].payload, "1");
  EXPECT_EQ(batch[1].name, "quelta:state");
  EXPECT_EQ(batch[2].payload, "3");
  ASSERT_TRUE(app.try_emit("quelta:frame", "4"));
  EXPECT_EQ(wakeups, 2);
  queue->unlisten("quelta:state");
  EXPECT_FALSE(queue->is_listened("quelta:state"));
}

// A consumer that takes part of what is queued comes back for the rest: the
// rest keeps its order, and its emitters do not wake the consumer again
// until everything has been taken.
TEST(EventQueueTest, APartialTakeFreesItsRoomAndLeavesTheRestInOrder) {
  auto queue = std::make_shared<EventQueue>(4);
  int wakeups = 0;
  queue->set_wakeup([&wakeups] { ++wakeups; });
  queue->listen("e");
  AppHandle app(queue);
  for (std::string p : {"1", "2", "3", "4"}) ASSERT_TRUE(app.try_emit("e", p));
  EXPECT_FALSE(app.try_emit("e", "full"));

  auto first = queue->take(3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].payload, "1");
  EXPECT_EQ(first[2].payload, "3");
  EXPECT_EQ(queue->size(), 1u);
  // The room of the three taken is free again; the consumer is still due.
  for (std::string p : {"5", "6", "7"}) ASSERT_TRUE(app.try_emit("e", p));
  EXPECT_FALSE(app.try_emit("e", "full"));
  EXPECT_EQ(wakeups, 1);

  auto rest = queue->take(10);
  ASSERT_EQ(rest.size(), 4u);
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].payload, std::to_string(4 + i));
  EXPECT_TRUE(queue->take(10).empty());
  ASSERT_TRUE(app.try_emit("e", "8"));
  EXPECT_EQ(wakeups, 2);
}

// A consumer that comes back by itself after each batch (the shell, once
// the page ran it and rested) is not woken by what is queued meanwhile;
// only once it came back and found nothing does the next event wake it.
TEST(EventQueueTest, AConsumerThatReturnsIsWokenOnlyAfterItFoundNothing) {
  auto queue = std::make_shared<EventQueue>(8);
  int wakeups = 0;
  queue->set_wakeup([&wakeups] { ++wakeups; });
  queue->listen("e");
  AppHandle app(queue);
  ASSERT_TRUE(app.try_emit("e", "1"));
  EXPECT_EQ(wakeups, 1);
  ASSERT_EQ(queue->take_and_return(4).size(), 1u);
  for (std::string p : {"2", "3"}) ASSERT_TRUE(app.try_emit("e", p));
  EXPECT_EQ(wakeups, 1);

  auto next = queue->take_and_return(4);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].payload, "2");
  EXPECT_TRUE(queue->take_and_return(4).empty());
  ASSERT_TRUE(app.try_emit("e", "4"));
  EXPECT_EQ(wakeups, 2);
}

// A consumer away until it comes back by itself is woken once more when the
// queue fills up meanwhile (its emitters would wait for it from then on),
// or when an emitter falls behind, and again only after its next take.
TEST(EventQueueTest, AConsumerAwayIsWokenOnceWhenTheQueueFills) {
  auto queue = std::make_shared<EventQueue>(4);
  queue->listen("e");
  int wakeups = 0;
  queue->set_wakeup([&] { ++wakeups; });
  AppHandle app(queue);
  ASSERT_TRUE(app.try_emit("e", "1"));
  ASSERT_EQ(queue->take_and_return(1).size(), 1u);
  EXPECT_EQ(wakeups, 1);
  for (std::string p : {"2", "3", "4"}) ASSERT_TRUE(app.try_emit("e", p));
  EXPECT_EQ(wakeups, 1);  // away: not woken for these
  ASSERT_TRUE(app.try_emit("e", "5"));
  EXPECT_EQ(wakeups, 2);  // full
  EXPECT_FALSE(app.try_emit("e", "6"));
  EXPECT_EQ(wakeups, 2);

  ASSERT_EQ(queue->take_and_return(1).size(), 1u);
  ASSERT_TRUE(app.try_emit("e", "6"));  // full again after the take
  EXPECT_EQ(wakeups, 3);

  // An emitter falling behind wakes it once too, and it is told so until
  // its next take.
  EXPECT_FALSE(queue->hurried());
  app.hurry();
  EXPECT_TRUE(queue->hurried());
  EXPECT_EQ(wakeups, 4);
  app.hurry();
  EXPECT_EQ(wakeups, 4);
  ASSERT_EQ(queue->take_and_return(1).size(), 1u);
  EXPECT_FALSE(queue->hurried());
  app.hurry();
  EXPECT_EQ(wakeups, 5);
}

TEST(EventQueueTest, AFullQueueRefusesTryEmitAndAResetGivesTheRoomBack) {
  auto queue = std::make_shared<EventQueue>(2);
  AppHandle app(queue);
  queue->listen("e");
  ASSERT_TRUE(app.try_emit("e", "1"));
  ASSERT_TRUE(app.try_emit("e", "2"));
  auto full = app.try_emit("e", "3");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, EmitError::Kind::Full);
  queue->reset();  // the page went away
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_FALSE(queue->is_listened("e"));
  queue->listen("e");
  EXPECT_TRUE(app.try_emit("e", "4"));
}

// `count` events from `from` on, one emit each (batch 1) or `batch` at a time.
asio::awaitable<void> emit_numbers(AppHandle app, int from, int count, int batch) {
  for (int i = from; i < from + count;) {
    if (batch == 1) {
      auto r = co_await app.emit("e", std::to_string(i++));
      EXPECT_TRUE(r);
      continue;
    }
    std::vector<QueuedEvent> events;
    for (int j = 0; j < batch && i < from + count; ++j)
      events.push_back({"e", std::to_string(i++)});
    auto r = co_await app.emit_many(std::move(events));
    EXPECT_TRUE(r);
  }
}

TEST(EventQueueTest, ABatchIsQueuedInOrderWithOneWakeUpAndABadNameRefusesItWhole) {
  auto queue = std::make_shared<EventQueue>(16);
  int wakeups = 0;
  queue->set_wakeup([&wakeups] { ++wakeups; });
  queue->listen("e");
  AppHandle app(queue);
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
  auto r =
      async::block_on(rt, app.emit_many({{"e", "1"}, {"unheard", "x"}, {"e", "2"}, {"e", "3"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(wakeups, 1);
  auto batch = queue->take_all();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].payload, "1");
  EXPECT_EQ(batch[1].payload, "2");
  EXPECT_EQ(batch[2].payload, "3");
  EXPECT_TRUE(app.try_emit("e", "room for all"));  // the unheard one took none

  auto bad = async::block_on(rt, app.emit_many({{"e", "4"}, {"e.bad", "5"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, EmitError::Kind::InvalidName);
  EXPECT_EQ(queue->take_all().size(), 1u);  // only the try_emit's
}

// Emitters wait for room instead of losing events or growing the queue; one
// emitter's events stay in order.
// One at a time, in batches smaller than the queue and in batches larger
// than it: a batch waits for room part by part.
class EmitterWaitTest : public ::testing::TestWithParam<int> {};

TEST_P(EmitterWaitTest, EmittersWaitForRoomAndLoseNothing) {
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 4});
  auto queue = std::make_shared<EventQueue>(8);
  queue->listen("e");
  AppHandle app(queue);
  constexpr int kPerEmitter = 2000;
  auto a = async::spawn(rt, emit_numbers(app, 0, kPerEmitter, GetParam()));
  auto b = async::spawn(rt, emit_numbers(app, 100000, kPerEmitter, GetParam()));

  std::vector<int> from_a, from_b;
  std::size_t largest_batch = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (from_a.size() + from_b.size() < 2 * kPerEmitter &&
         std::chrono::steady_clock::now() < deadline) {
    auto batch = queue->take_all();
    largest_batch = std::max(largest_batch, batch.size());
    for (auto& e : batch)
      (std::stoi(e.payload) < 100000 ? from_a : from_b).push_back(std::stoi(e.payload));
    std::this_thread::sleep_for(1ms);  // a slow page
  }
  async::block_on(rt, a.join());
  async::block_on(rt, b.join());
  ASSERT_EQ(from_a.size(), std::size_t{kPerEmitter});
  ASSERT_EQ(from_b.size(), std::size_t{kPerEmitter});
  for (int i = 0; i < kPerEmitter; ++i) {
    ASSERT_EQ(from_a[i], i);
    ASSERT_EQ(from_b[i], 100000 + i);
  }
  EXPECT_LE(largest_batch, queue->capacity());
  EXPECT_GT(largest_batch, 1u);  // a slow consumer takes several at once
}

INSTANTIATE_TEST_SUITE_P(Batches, EmitterWaitTest, ::testing::Values(1, 5, 50));

asio::awaitable<void> emit_one(AppHandle app, std::string payload) {
  auto r = co_await app.emit("e", std::move(payload));
  EXPECT_TRUE(r);
}

asio::awaitable<void> hold_worker(std::shared_future<void> released, std::atomic<bool>* holding) {
  holding->store(true);
  released.wait();  // blocks the worker thread itself
  co_return;
}

// A task aborted just as the room it waits for is handed to it queues
// nothing, and the room comes back: the events of a replaced project's
// forwarders never reach the page after the replacement.
TEST(EventQueueTest, AnEmitterAbortedAsItIsGivenRoomQueuesNothing) {
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
  auto queue = std::make_shared<EventQueue>(1);
  queue->listen("e");
  AppHandle app(queue);
  ASSERT_TRUE(app.try_emit("e", "first"));
  auto emitter = async::spawn(rt, emit_one(app, "late"));
  std::this_thread::sleep_for(200ms);  // the emitter waits for room by now

  // With the one worker held, the abort and the hand-over of the room reach
  // the emitter's strand in this order and run one after the other.
  std::promise<void> release;
  std::atomic<bool> holding{false};
  auto holder = async::spawn(rt, hold_worker(release.get_future().share(), &holding));
  while (!holding.load()) std::this_thread::sleep_for(1ms);
  emitter.abort();
  EXPECT_EQ(queue->take_all().size(), 1u);
  release.set_value();

  auto ended = async::block_on(rt, emitter.join());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  async::block_on(rt, holder.join());
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_TRUE(app.try_emit("e", "next"));  // the room came back
}

}  // namespace
}  // namespace tarvo::shell
