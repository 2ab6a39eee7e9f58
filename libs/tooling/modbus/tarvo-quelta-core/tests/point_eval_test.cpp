/*
 * Tests simulate_tick, which evaluates every point at elapsed time `e` and writes its encoded
 * value into a DeviceStore, raising change_counter once for each point it stores. A point that
 * runs past the end of its area, or whose value cannot be encoded in its format, is skipped and
 * leaves the counter and the store untouched. Points are written in list order, so a later point
 * overwrites the registers of an earlier one, and the counter moves even when the stored value is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/modbus/store.hpp"
#include "tarvo/quelta/generators.hpp"

namespace tarvo::quelta {
namespace {

using tarvo::modbus::DeviceStore;

PointState point(DataArea area, std::uint16_t address, std::optional<PointFormat> format,
                 Simulation sim) {
  return make_point_state(PointSimulation{area, address, format, std::move(sim)});
}

Simulation constant(PointValue v) { return Simulation{Simulation::Constant{std::move(v)}}; }

TEST(SimulateTick, PointsAtTheEndOfAnArea) {
  // In the default store the last address of each area is 9999: a coil at 9999 is stored and a
  // discrete input at 10000 is not.
  DeviceStore store = DeviceStore::create_default();
  struct Case {
    const char* name;
    PointState p;
    bool stored;
  };
  std::vector<Case> cases = {
      // Two words do not fit at 9999, though the project check counts a
      // string point as one register.
      {"string of three bytes at 9999",
       point(DataArea::HoldingRegisters, 9999, PointFormat::String, constant(std::string("abc"))),
       false},
      {"string of one byte at 9999",
       point(DataArea::HoldingRegisters, 9999, PointFormat::String, constant(std::string("a"))),
       true},
      {"float at 9998", point(DataArea::InputRegisters, 9998, PointFormat::Float, constant(1.0)),
       true},
      {"float at 9999", point(DataArea::InputRegisters, 9999, PointFormat::Float, constant(1.0)),
       false},
      {"coil at 9999", point(DataArea::Coils, 9999, {}, constant(true)), true},
      {"discrete input at 10000", point(DataArea::DiscreteInputs, 10000, {}, constant(true)),
       false},
      {"not encodable: negative unsigned",
       point(DataArea::HoldingRegisters, 0, {}, constant(std::int64_t{-1})), false},
      {"not encodable: empty string",
       point(DataArea::HoldingRegisters, 0, PointFormat::String, constant(std::string())), false},
  };
  for (auto& c : cases) {
    std::vector<PointState> points{c.p};
    // Each case runs at two times to show its outcome does not depend on `e`.
    for (std::uint64_t e : {0u, 100u}) {
      const std::uint64_t before = store.change_counter;
      simulate_tick(points, e, store);
      EXPECT_EQ(store.change_counter - before, c.stored ? 1u : 0u) << c.name << " at " << e;
    }
  }
  // The one-byte string 'a' fills the high byte of the word and the low byte stays zero.
  EXPECT_EQ(store.holding_registers[9999], 0x6100);
  // 1.0f is 0x3F800000, so its high word 0x3F80 lands at 9998 and its zero low word at 9999, which
  // is why 9999 reads 0 below.
  EXPECT_EQ(store.input_registers[9998], 0x3F80);
  EXPECT_EQ(store.input_registers[9999], 0x0000);
  EXPECT_EQ(store.coils[9999], 1);
}

// The ramp -5..5 with step 1 and interval 10 gives e/10 - 5; from e=0 to 40 the value is negative,
// cannot be stored as unsigned, and 0xBEEF stays, and from e=50 it runs 0 to 5.
TEST(SimulateTick, UnformattedRegisterPointWritesUnsignedWordsAndSkipsNegatives) {
  DeviceStore store = DeviceStore::create_default();
  store.input_registers[7] = 0xBEEF;
  std::vector<PointState> points{
      point(DataArea::InputRegisters, 7, {}, Simulation{Simulation::Ramp{-5, 5, 1, 10}})};
  std::vector<std::uint16_t> seen;
  for (std::uint64_t e = 0; e <= 100; e += 10) {
    const std::uint64_t before = store.change_counter;
    simulate_tick(points, e, store);
    const bool moved = store.change_counter != before;
    EXPECT_EQ(moved, e >= 50) << e;
    seen.push_back(store.input_registers[7]);
  }
  const std::vector<std::uint16_t> expected = {0xBEEF, 0xBEEF, 0xBEEF, 0xBEEF, 0xBEEF, 0,
                                               1,      2,      3,      4,      5};
  EXPECT_EQ(seen, expected);
}

TEST(SimulateTick, CoilFollowsExactZeroOfSine) {
  DeviceStore store = DeviceStore::create_default();
  // The coil starts set, so a 0 at e=0 shows the exact zero of the sine clears it.
  store.coils[3] = 1;
  std::vector<PointState> points{
      point(DataArea::Coils, 3, {}, Simulation{Simulation::Sine{1000, 1.0, 0.0}})};
  struct Case {
    std::uint64_t e;
    std::uint8_t bit;
  };
  // At 500 the sine is 1.2e-16, not exactly 0: the coil stays set.
  const Case cases[] = {{0, 0}, {250, 1}, {500, 1}, {750, 1}, {1000, 0}, {1001, 1}};
  for (const auto& c : cases) {
    simulate_tick(points, c.e, store);
    EXPECT_EQ(store.coils[3], c.bit) << c.e;
  }
}

TEST(SimulateTick, LaterPointWinsAndEveryStoredPointCounts) {
  DeviceStore store = DeviceStore::create_default();
  // The Long point writes 0x1234 at 10 and 0x5678 at 11; the next point then overwrites 11 with 7.
  std::vector<PointState> points{
      point(DataArea::HoldingRegisters, 10, PointFormat::Long, constant(std::int32_t{0x12345678})),
      point(DataArea::HoldingRegisters, 11, {}, constant(std::uint16_t{7})),
      point(DataArea::HoldingRegisters, 20, PointFormat::Float,
            Simulation{Simulation::Pulse{1.5, std::uint16_t{2}, 100, 0.5}}),
  };
  for (int tick = 0; tick < 3; ++tick) {
    const std::uint64_t before = store.change_counter;
    simulate_tick(points, 0, store);
    // The same values every time, yet all three points move the counter.
    EXPECT_EQ(store.change_counter - before, 3u);
  }
  EXPECT_EQ(store.holding_registers[10], 0x1234);
  EXPECT_EQ(store.holding_registers[11], 7);
  EXPECT_EQ(store.holding_registers[20], 0x3FC0);  // 1.5f
  // At e=60 the pulse with period 100 and duty 0.5 is off, so the off value 2 is stored as the
  // float 0x40000000.
  simulate_tick(points, 60, store);
  EXPECT_EQ(store.holding_registers[20], 0x4000);  // off: 2 as a float
}

TEST(SimulateTick, RandomPointsAdvanceOncePerEvaluation) {
  DeviceStore store = DeviceStore::create_default();
  // The Int64 point spans registers 0 to 3; its low word sits at 3 and, read as int16, equals r,
  // because r stays within -1000..1000.
  std::vector<PointState> points{point(DataArea::HoldingRegisters, 0, PointFormat::Int64,
                                       Simulation{Simulation::Random{9, -1000, 1000}}),
                                 point(DataArea::HoldingRegisters, 4, PointFormat::Signed,
                                       Simulation{Simulation::RandomWalk{9, -10, 10, 3}})};
  // The two points have separate generators with the same seed, so each needs its own reference.
  XorShift64 a(9);
  XorShift64 b(9);
  std::int64_t walk = 0;
  for (int i = 0; i < 5; ++i) {
    // Each tick advances each point's generator by exactly one draw.
    simulate_tick(points, 0, store);
    const std::int64_t r = a.next_in_range(std::int64_t{-1000}, std::int64_t{1000});
    walk = random_walk_next(Simulation::RandomWalk{9, -10, 10, 3}, walk, b.next());
    EXPECT_EQ(static_cast<std::int16_t>(store.holding_registers[3]), r);
    EXPECT_EQ(static_cast<std::int16_t>(store.holding_registers[4]), walk);
  }
}

}  // namespace
}  // namespace tarvo::quelta
