// The pacing of event batches towards the page: the rest after a batch
// (as long as the page took; at least the least rest while only a trickle
// waits) and the wait that is left of it.

#include "tarvo/shell/batch_pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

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
