// race() with Asio operations, several operations and a stop that ends at
// once: what until_cancelled and until_deadline with tasks do not show (those are in tasks_test and
// time_test).
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/race.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/token_watch.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace ta = tarvo::async;
using namespace std::chrono_literals;

namespace {

using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;

class RaceTest : public ::testing::Test {
 protected:
  ta::Runtime rt;
};

// A channel of the calling task's executor holding `values`.
asio::awaitable<std::shared_ptr<Channel>> channel_with(std::vector<int> values) {
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 4);
  for (int v : values) ch->try_send(std::error_code{}, v);
  co_return ch;
}

// What a receive raced against a deadline `after` from now gives.
asio::awaitable<std::optional<int>> receive_before(std::vector<int> values,
                                                   std::chrono::milliseconds after) {
  auto ch = co_await channel_with(std::move(values));
  auto got = co_await ta::until_deadline(ta::deadline_after(after),
                                         ch->async_receive(asio::experimental::deferred));
  if (!got) co_return std::nullopt;
  auto [ec, v] = *got;
  EXPECT_FALSE(ec);
  co_return v;
}

TEST_F(RaceTest, AnAsioOperationGivesItsArgumentsOrNothing) {
  struct Case {
    const char* what;
    std::vector<int> held;
    std::chrono::milliseconds deadline;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"a value there already beats a deadline already past", {7}, -1ms, 7},
      {"a value there already", {7}, 10s, 7},
      // A receive cut short by the deadline ends with a channel error of its
      // own, which must not pass for a value.
      {"an empty channel loses to the deadline", {}, 20ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ta::block_on(rt, receive_before(c.held, c.deadline)), c.expected);
  }
}

// Both receives find their value at once: whichever completes first, the other's
// value must come too, not be cancelled away.
asio::awaitable<ta::Raced<std::tuple<std::error_code, int>, std::tuple<std::error_code, int>>>
race_two_full_channels(ta::CancellationToken never) {
  // g++ 12 cannot hold a braced list inside a co_await expression.
  std::vector<int> one{1};
  std::vector<int> two{2};
  auto a = co_await channel_with(std::move(one));
  auto b = co_await channel_with(std::move(two));
  auto raced = co_await ta::race(never, a->async_receive(asio::experimental::deferred),
                                 b->async_receive(asio::experimental::deferred));
  co_return raced;
}

TEST_F(RaceTest, EveryOperationThatCompletedGivesItsValue) {
  for (int round = 0; round < 50; ++round) {
    auto raced = ta::block_on(rt, race_two_full_channels(ta::CancellationToken{}));
    EXPECT_FALSE(raced.stopped);
    ASSERT_TRUE(std::get<0>(raced.values).has_value());
    ASSERT_TRUE(std::get<1>(raced.values).has_value());
    EXPECT_EQ(std::get<1>(*std::get<0>(raced.values)), 1);
    EXPECT_EQ(std::get<1>(*std::get<1>(raced.values)), 2);
  }
}

asio::awaitable<void> at_once() { co_return; }
asio::awaitable<int> value_at_once() { co_return 7; }

asio::awaitable<ta::Raced<int>> stop_and_value_at_once() {
  auto raced = co_await ta::race(at_once(), value_at_once());
  co_return raced;
}

// On the caller's strand the stop starts first and ends first; the operation
// has its value before it can be cut short, and that value must come too.
TEST_F(RaceTest, AValueThatCameAsTheStopEndedIsGiven) {
  auto raced = ta::block_on(rt, stop_and_value_at_once());
  EXPECT_TRUE(raced.stopped);
  EXPECT_EQ(std::get<0>(raced.values), 7);
}

asio::awaitable<void> stop_after(std::chrono::milliseconds d) { co_await ta::sleep_for(d); }

asio::awaitable<ta::Raced<std::tuple<std::error_code, int>>> wait_on_empty_channel() {
  auto ch = co_await channel_with(std::vector<int>());
  auto raced = co_await ta::race(stop_after(10ms), ch->async_receive(asio::experimental::deferred));
  co_return raced;
}

TEST_F(RaceTest, ATaskAsTheStopEndsTheRaceWhenItFinishes) {
  auto raced = ta::block_on(rt, wait_on_empty_channel());
  EXPECT_TRUE(raced.stopped);
  EXPECT_FALSE(std::get<0>(raced.values).has_value());
}

asio::awaitable<void> receive_until_far_deadline() {
  auto ch = co_await channel_with(std::vector<int>());
  auto got = co_await ta::until_deadline(ta::deadline_after(10s),
                                         ch->async_receive(asio::experimental::deferred));
  (void)got;
}

// The receive cut short says so with a channel error; the race ends the task
// the way every cancellable wait does.
TEST_F(RaceTest, AnAbortedTaskEndsItsRaceWithOperationAborted) {
  auto h = ta::spawn(rt, receive_until_far_deadline());
  std::this_thread::sleep_for(20ms);
  h.abort();
  auto r = ta::block_on(rt, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  try {
    std::rethrow_exception(r.error().exception);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// A long-lived watch of a token: each case waits on a timer of an hour,
// which only the watch's reaction can cut short, and says how often the
// reaction ran and whether it ran on the waiting task's own thread.
struct Watched {
  int reactions = 0;
  bool on_own_thread = true;
  bool cut = false;  // the wait ended before its hour
};

enum class Then { CancelWhileWaiting, CancelledBefore, StopThenCancel, DropThenCancel };

asio::awaitable<Watched> watch_once(ta::CancellationToken token, Then then) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Watched>();
  asio::steady_timer timer(ex, 1h);
  const auto me = std::this_thread::get_id();
  auto react = [out, &timer, me] {
    ++out->reactions;
    out->on_own_thread = out->on_own_thread && std::this_thread::get_id() == me;
    timer.cancel();
  };
  if (then == Then::CancelledBefore) token.cancel();
  std::optional<ta::TokenWatch> watch(std::in_place, ex, token, react);
  if (then == Then::StopThenCancel) watch->stop();
  if (then == Then::DropThenCancel) watch.reset();
  if (then != Then::CancelledBefore) {
    // Cancelled from another thread while this task waits.
    std::thread([token] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    }).detach();
  }
  if (then == Then::StopThenCancel || then == Then::DropThenCancel) {
    // Nothing may cut the wait: a short one, to see that nothing did.
    timer.expires_after(200ms);
  }
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  out->cut = ec == asio::error::operation_aborted;
  watch.reset();
  co_await ta::sleep_for(20ms);  // a reaction still on its way would come now
  co_return *out;
}

TEST_F(RaceTest, ATokenWatchReactsOnceOnItsStrandUntilItIsStopped) {
  struct Case {
    const char* what;
    Then then;
    int reactions;
  };
  const Case cases[] = {{"cancelled while the loop waits", Then::CancelWhileWaiting, 1},
                        {"cancelled before the watch", Then::CancelledBefore, 1},
                        {"stopped first", Then::StopThenCancel, 0},
                        {"dropped first", Then::DropThenCancel, 0}};
  for (const Case& c : cases) {
    ta::CancellationToken token;
    Watched w = ta::block_on(rt, watch_once(token, c.then));
    EXPECT_EQ(w.reactions, c.reactions) << c.what;
    EXPECT_EQ(w.cut, c.reactions > 0) << c.what;
    EXPECT_TRUE(w.on_own_thread) << c.what;
    EXPECT_TRUE(token.is_cancelled()) << c.what;
  }
}

}  // namespace
