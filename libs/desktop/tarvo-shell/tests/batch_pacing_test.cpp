// The pacing of event batches towards the page: the rest after a batch
// (as long as the page took, by its own account, never longer than from
// sent to ran; at least the least rest while only a trickle waits) and the
// wait that is left of it.

#include "tarvo/shell/batch_pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <vector>

namespace tarvo::shell {
namespace {

using namespace std::chrono_literals;
using Time = BatchPacing::Time;

TEST(BatchPacingTest, TheFirstBatchGoesAtOnce) {
  BatchPacing pacing;
  EXPECT_EQ(pacing.rest_left(Time{0}), 0ms);
  EXPECT_EQ(pacing.rest_left(Time{123'456'789}), 0ms);
}

TEST(BatchPacingTest, TheRestIsAsLongAsThePageTookAndAtLeastTheLeastRestForATrickle) {
  static_assert(BatchPacing::kFloodBatch == 1024);
  static_assert(BatchPacing::kLeastRest == 200ms);
  // After a trickle's rest the batch takes all the queue holds; in a flood,
  // a flood's batch.
  constexpr std::size_t kTrickle = BatchPacing::kTrickleBatch;
  constexpr std::size_t kFlood = BatchPacing::kFloodBatch;
  struct Case {
    const char* what;
    std::chrono::microseconds took;
    std::size_t waiting;
    std::chrono::milliseconds rest;
    std::size_t limit;
  };
  const Case cases[] = {
      {"a flood, run quickly", 2ms, 5000, 2ms, kFlood},
      {"a flood, run slowly", 300ms, 5000, 300ms, kFlood},
      {"exactly a flood waits", 10ms, 1024, 10ms, kFlood},
      {"one short of a flood: a trickle", 10ms, 1023, 200ms, kTrickle},
      {"nothing waits", 1ms, 0, 200ms, kTrickle},
      {"a trickle the page runs slowly", 250ms, 3, 250ms, kTrickle},
      {"a batch run in no time", 0ms, 5000, 0ms, kFlood},
  };
  for (const Case& c : cases) {
    BatchPacing pacing;
    const Time sent{1'000'000};
    pacing.sent(sent);
    // While the pages run the batch no rest has begun: the shell asks only
    // once they have run it.
    const Time ran = sent + c.took;
    pacing.ran(ran, c.waiting);
    EXPECT_EQ(pacing.rest_left(ran), c.rest) << c.what;
    EXPECT_EQ(pacing.rest_left(ran + c.rest), 0ms) << c.what;
    EXPECT_EQ(pacing.batch_limit(), c.limit) << c.what;
    // The batch after a rest takes at least what waited, up to a flood's.
    EXPECT_GE(pacing.batch_limit(), std::min(c.waiting, kFlood)) << c.what;
  }
}

// What a page says it spent on the batch is its rest, a step of its clock
// longer, and never longer than from sent to ran: the time the batch
// waited for a page busy with its own work is no cost of the batch.
TEST(BatchPacingTest, ThePageRestsAsLongAsItSaysItSpentOnTheBatch) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static_assert(BatchPacing::kPageClockStep == 1ms);
  struct Case {
    const char* what;
    std::chrono::microseconds round_trip;  // sent to ran
    std::vector<double> said;              // ms, one a page
    std::size_t waiting;
    std::chrono::milliseconds rest;
    std::chrono::milliseconds rest_when_full;  // or an emitter falls behind
  };
  const Case cases[] = {
      {"a flood run in 3 ms of a 5 ms round trip", 5ms, {3.0}, 5000, 4ms, 4ms},
      {"a flood run slowly", 302ms, {300.0}, 5000, 301ms, 301ms},
      {"a flood run in less than a clock step", 2ms, {0.0}, 5000, 1ms, 1ms},
      {"what the page's clock cannot see is a step", 10ms, {0.4}, 5000, 2ms, 2ms},  // 1.4 ms
      {"a trickle that waited 3 s for a page busy on its own", 3000ms, {0.0}, 30, 200ms, 1ms},
      {"a flood that waited 6 s for a page busy on its own", 6000ms, {2.0}, 5000, 3ms, 3ms},
      {"a trickle the page ran slowly", 260ms, {250.0}, 3, 251ms, 251ms},
      {"no longer than from sent to ran", 10ms, {50.0}, 5000, 10ms, 10ms},
      {"a time beyond any clock", 10ms, {1e300}, 5000, 10ms, 10ms},
      {"of two pages, the longer", 20ms, {2.0, 7.0}, 5000, 8ms, 8ms},
      {"nothing said: from sent to ran", 40ms, {}, 5000, 40ms, 40ms},
      {"no time says nothing", 40ms, {kNaN, -1.0, kInf, -kInf}, 5000, 40ms, 40ms},
      {"no time beside a time", 40ms, {kNaN, 3.0, -1.0}, 5000, 4ms, 4ms},
  };
  for (const Case& c : cases) {
    BatchPacing pacing;
    const Time sent{1'000'000};
    pacing.sent(sent);
    for (double ms : c.said) pacing.page_took(ms);
    const Time ran = sent + c.round_trip;
    pacing.ran(ran, c.waiting);
    EXPECT_EQ(pacing.rest_left(ran), c.rest) << c.what;
    EXPECT_EQ(pacing.rest_left(ran, true), c.rest_when_full) << c.what;
    EXPECT_EQ(pacing.rest_left(ran, false, true), c.rest_when_full) << c.what;
    EXPECT_EQ(pacing.rest_left(ran + c.rest), 0ms) << c.what;
  }
}

// What a page said of one batch says nothing of the next.
TEST(BatchPacingTest, WhatAPageSaidCountsForTheBatchItSaidItOf) {
  BatchPacing pacing;
  pacing.sent(Time{0});
  pacing.page_took(100.0);
  pacing.ran(Time{200'000}, 5000);
  EXPECT_EQ(pacing.rest_left(Time{200'000}), 101ms);
  pacing.sent(Time{301'000});
  pacing.ran(Time{331'000}, 5000);  // nothing said this time
  EXPECT_EQ(pacing.rest_left(Time{331'000}), 30ms);
  pacing.sent(Time{361'000});
  pacing.page_took(5.0);
  pacing.ran(Time{2'361'000}, 5000);  // waited 2 s for the page
  EXPECT_EQ(pacing.rest_left(Time{2'361'000}), 6ms);
}

// A full queue cuts a trickle's least rest short, never the rest of as long
// as the page took.
TEST(BatchPacingTest, AFullQueueCutsATricklesRestToThePagesOwnTime) {
  BatchPacing pacing;
  pacing.sent(Time{0});
  pacing.ran(Time{10'000}, 3);  // a trickle run in 10 ms
  EXPECT_EQ(pacing.rest_left(Time{10'000}), 200ms);
  EXPECT_EQ(pacing.rest_left(Time{10'000}, true), 10ms);
  EXPECT_EQ(pacing.rest_left(Time{20'000}, true), 0ms);
  EXPECT_EQ(pacing.rest_left(Time{20'000}), 190ms);

  pacing.sent(Time{300'000});
  pacing.ran(Time{400'000}, 5000);  // a flood run in 100 ms
  EXPECT_EQ(pacing.rest_left(Time{400'000}, true), 100ms);
  EXPECT_EQ(pacing.rest_left(Time{400'000}), 100ms);
}

// Records about to be lost behind the queue cut a trickle's least rest
// short as a full queue does, never the rest of as long as the page took.
TEST(BatchPacingTest, AnEmitterFallingBehindCutsATricklesRestToThePagesOwnTime) {
  BatchPacing pacing;
  pacing.sent(Time{0});
  pacing.ran(Time{10'000}, 3);  // a trickle run in 10 ms
  EXPECT_EQ(pacing.rest_left(Time{10'000}, false, true), 10ms);
  EXPECT_EQ(pacing.rest_left(Time{10'000}, true, true), 10ms);
  EXPECT_EQ(pacing.rest_left(Time{20'000}, false, true), 0ms);
  pacing.sent(Time{300'000});
  pacing.ran(Time{400'000}, 5000);  // a flood run in 100 ms
  EXPECT_EQ(pacing.rest_left(Time{400'000}, false, true), 100ms);
  EXPECT_EQ(pacing.rest_left(Time{400'000}, true, true), 100ms);
  // Once it has caught up, the rests are as before.
  EXPECT_EQ(pacing.rest_left(Time{400'000}), 100ms);
}

TEST(BatchPacingTest, TheBatchLimitFollowsTheLastRest) {
  BatchPacing pacing;
  EXPECT_EQ(pacing.batch_limit(), BatchPacing::kTrickleBatch);  // before any batch
  pacing.sent(Time{0});
  pacing.ran(Time{1'000}, 5000);
  EXPECT_EQ(pacing.batch_limit(), BatchPacing::kFloodBatch);
  pacing.sent(Time{2'000});
  pacing.ran(Time{3'000}, 10);
  EXPECT_EQ(pacing.batch_limit(), BatchPacing::kTrickleBatch);
}

TEST(BatchPacingTest, WhatIsLeftOfTheRestIsRoundedUpToWholeMilliseconds) {
  BatchPacing pacing;
  pacing.sent(Time{0});
  pacing.ran(Time{100'000}, 5000);  // next batch at 200 ms
  EXPECT_EQ(pacing.rest_left(Time{100'000}), 100ms);
  EXPECT_EQ(pacing.rest_left(Time{150'500}), 50ms);  // 49.5 ms left
  EXPECT_EQ(pacing.rest_left(Time{199'999}), 1ms);   // 1 µs left: never a timer of 0
  EXPECT_EQ(pacing.rest_left(Time{200'000}), 0ms);
  EXPECT_EQ(pacing.rest_left(Time{250'000}), 0ms);
}

TEST(BatchPacingTest, EachRestFollowsTheBatchBeforeIt) {
  BatchPacing pacing;
  pacing.sent(Time{0});
  pacing.ran(Time{400'000}, 5000);  // a slow batch: rest until 800 ms
  pacing.sent(Time{800'000});
  pacing.ran(Time{805'000}, 5000);  // a quick one: rest 5 ms only
  EXPECT_EQ(pacing.rest_left(Time{805'000}), 5ms);
  pacing.sent(Time{810'000});
  pacing.ran(Time{811'000}, 2);  // the flood is over: the least rest
  EXPECT_EQ(pacing.rest_left(Time{811'000}), 200ms);
}

}  // namespace
}  // namespace tarvo::shell
