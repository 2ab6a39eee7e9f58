/*
 * Tests the deterministic pieces the simulator is built from: XorShift64 with its fraction and
 * range draws, the per-unit fault seed, the pure value functions sine_value, ramp_value,
 * pulse_is_on and random_walk_next, and how point states are built and evaluated. Expected values
 * are fixed numbers, so any change to a generator's arithmetic or to the order of its draws fails
 * a case here. Time enters only as the elapsed value `e` passed in, so no case depends on the
 * clock.
 */
#include "tarvo/quelta/generators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarvo::quelta {
namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(XorShift64, SequenceFromStateOneAndZeroSeed) {
  XorShift64 rng(1);
  const std::uint64_t expected[] = {0x40822041ull, 0x100041060c011441ull, 0x9b1e842f6e862629ull,
                                    0xf554f503555d8025ull, 0x860c1fb090599265ull};
  for (std::uint64_t e : expected) EXPECT_EQ(rng.next(), e);
  // The first draw worked by hand from state 1: << 13 sets bit 13, >> 7 then
  // bit 6, << 17 then bits 17, 30 and 23.
  EXPECT_EQ(XorShift64(1).next(),
            (1ull << 30) | (1ull << 23) | (1ull << 17) | (1ull << 13) | (1ull << 6) | 1);

  // A zero state would stay zero under shifts and xors, so a zero seed is replaced by 1 and yields
  // the same sequence as seed 1.
  XorShift64 zero(0);
  XorShift64 one(1);
  EXPECT_EQ(zero.state, 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.next(), one.next());
  EXPECT_EQ(debug_string(XorShift64(1)), "XorShift64 { state: 1 }");
}

TEST(XorShift64, FractionAndRange) {
  XorShift64 a(1);
  // next_fraction keeps the top 53 bits of next() and divides by 2^53, giving a value in [0, 1).
  EXPECT_DOUBLE_EQ(a.next_fraction(),
                   static_cast<double>(0x40822041ull >> 11) / 9007199254740992.0);

  XorShift64 dice(42);
  const std::int64_t rolls[] = {5, 2, 1, 5, 1, 4};
  // Both bounds are inclusive: the rolls range over 1 through 6.
  for (std::int64_t r : rolls) EXPECT_EQ(dice.next_in_range(std::int64_t{1}, std::int64_t{6}), r);

  // A span of all 2^64 values wraps to 0; the draw is used whole instead of
  // dividing by zero.
  XorShift64 full(7);
  const std::int64_t wide[] = {-9223372029278887481, -1152421148902724156, 4708548320204987935};
  for (std::int64_t w : wide) EXPECT_EQ(full.next_in_range(kI64Min, kI64Max), w);

  XorShift64 u(3);
  XorShift64 ref(3);
  // For the full u64 range the result is exactly the raw next() value.
  const std::uint64_t all = u.next_in_range(std::uint64_t{0}, ~std::uint64_t{0});
  EXPECT_EQ(all, ref.next());
  // A range holding a single value returns that value.
  EXPECT_EQ(u.next_in_range(std::uint64_t{250}, std::uint64_t{250}), 250u);
}

TEST(FaultRng, SmallUnitsStartWithWellSpreadDraws) {
  // Seeded with the bare unit id, the first fraction would be below 1.5e-8
  // for every unit, so any drop rate would drop the first reply.
  for (int unit = 0; unit <= 255; ++unit) {
    XorShift64 rng = fault_rng_for_unit(static_cast<std::uint8_t>(unit));
    EXPECT_NE(rng.state, 0u);
    // The state is never zero and the first fraction is above 1e-6 for every one of the 256 units.
    EXPECT_GT(rng.next_fraction(), 1e-6) << "unit " << unit;
  }
  EXPECT_EQ(fault_rng_for_unit(0), fault_rng_for_unit(1));
  EXPECT_EQ(fault_rng_for_unit(1).state, 0x910a2dec89025cc1ull);
  EXPECT_EQ(fault_rng_for_unit(247).state, 0x6ba8674fe24001fbull);
  EXPECT_NE(fault_rng_for_unit(2), fault_rng_for_unit(1));
}

TEST(FaultRng, DropRateOfOneTenthDropsAboutOneInTen) {
  for (std::uint8_t unit : {std::uint8_t{1}, std::uint8_t{17}, std::uint8_t{247}}) {
    XorShift64 rng = fault_rng_for_unit(unit);
    int dropped = 0;
    for (int i = 0; i < 10000; ++i) {
      // Over 10000 draws at rate 0.1 the expected count is 1000 with a standard deviation of 30,
      // so the bounds of 850 and 1150 sit five deviations out.
      if (0.1 > rng.next_fraction()) ++dropped;
    }
    EXPECT_GT(dropped, 850) << int(unit);
    EXPECT_LT(dropped, 1150) << int(unit);
  }
}

TEST(Generators, SineAtQuarterPeriods) {
  // Fields as these cases use them: period 1000, amplitude 10, offset 5; at e=250 the phase is a
  // quarter turn, so the value is 5 + 10 = 15, and at 750 it is 5 - 10 = -5.
  const Simulation::Sine s{1000, 10.0, 5.0};
  struct Case {
    std::uint64_t e;
    double value;
  };
  const Case cases[] = {
      {0, 5.0},
      {250, 15.0},
      // sin of the float nearest pi is 1.22e-16, not 0: 5 plus one ulp.
      {500, std::nextafter(5.0, 6.0)},
      {750, -5.0},
      {1000, 5.0},
      {1250, 15.0},
  };
  for (const auto& c : cases) EXPECT_EQ(sine_value(s, c.e), c.value) << c.e;
  // A quarter of period 400 is 100, so the value is the full amplitude 2.5 on a zero offset.
  EXPECT_EQ(sine_value(Simulation::Sine{400, 2.5, 0.0}, 100), 2.5);
}

TEST(Generators, RampSteps) {
  struct Case {
    Simulation::Ramp r;
    std::uint64_t e;
    std::int64_t value;
  };
  // For {min 0, max 10, step 3, interval 100} the values are 0, 3, 6 and 9 (four steps, since 12
  // would pass max); the index is e/100 mod 4, so e=1000 gives 10 mod 4 = 2, which is 6.
  const Case cases[] = {
      {{0, 10, 3, 100}, 0, 0},
      {{0, 10, 3, 100}, 99, 0},
      {{0, 10, 3, 100}, 100, 3},
      {{0, 10, 3, 100}, 300, 9},
      {{0, 10, 3, 100}, 400, 0},
      {{0, 10, 3, 100}, 1000, 6},
      {{5, 5, 1, 10}, 0, 5},
      {{5, 5, 1, 10}, 12345, 5},
      {{-5, 5, 5, 1}, 1, 0},
      {{-5, 5, 5, 1}, 2, 5},
      {{-5, 5, 5, 1}, 3, -5},
      // Wider than 2^63 - 1: the span wraps as signed; in u64 the ramp still
      // walks every step and comes back to min.
      {{kI64Min, kI64Max, kI64Max, 1}, 0, kI64Min},
      {{kI64Min, kI64Max, kI64Max, 1}, 1, -1},
      {{kI64Min, kI64Max, kI64Max, 1}, 2, kI64Max - 1},
      {{kI64Min, kI64Max, kI64Max, 1}, 3, kI64Min},
      {{-10, kI64Max, kI64Max, 1}, 1, kI64Max - 10},
      {{-10, kI64Max, kI64Max, 1}, 2, -10},
      // Full range with step 1: 2^64 steps, the count wraps to 0.
      {{kI64Min, kI64Max, 1, 1}, 0, kI64Min},
      {{kI64Min, kI64Max, 1, 1}, 5, kI64Min + 5},
      {{kI64Min, kI64Max, 1, 1000}, ~std::uint64_t{0}, kI64Min + 18446744073709551},
  };
  for (const auto& c : cases) {
    // The stream output names the failing ramp and time, since the table holds several cases per
    // ramp.
    EXPECT_EQ(ramp_value(c.r, c.e), c.value)
        << c.r.min << ".." << c.r.max << " step " << c.r.step << " e " << c.e;
  }
}

TEST(Generators, PulseBoundaries) {
  struct Case {
    double duty;
    std::uint64_t e;
    bool on;
  };
  const Case cases[] = {
      {0.25, 0, true},    {0.25, 249, true},  {0.25, 250, false},
      {0.25, 999, false}, {0.25, 1000, true}, {0.0, 0, false},
      {0.0, 500, false},  {1.0, 0, true},     {1.0, 999, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pulse_is_on(Simulation::Pulse{true, false, 1000, c.duty}, c.e), c.on)
        << c.duty << " at " << c.e;
  }
}

TEST(Generators, RandomWalkSequencesAndBounds) {
  struct Case {
    Simulation::RandomWalk w;
    std::vector<std::int64_t> values;
  };
  const Case cases[] = {
      // Starts at 0, below min: the first value is clamped up to 10.
      {{1, 10, 20, 1}, {10, 11, 10, 11, 12, 12, 11, 10}},
      {{99, -3, 3, 2}, {0, -2, 0, 2, 1, 1, -1, -2, 0, -1}},
  };
  for (const auto& c : cases) {
    // Each evaluate_point call advances the walk one step from p.walk, whatever the time passed.
    PointState p = make_point_state(PointSimulation{DataArea::HoldingRegisters, 0, {}, {c.w}});
    for (std::int64_t v : c.values) {
      const PointValue got = evaluate_point(p, 0);
      EXPECT_EQ(got, PointValue(v));
      EXPECT_EQ(p.walk, v);
    }
  }

  // At the top of i64 a positive delta saturates and the clamp keeps the
  // walk at max; wrapping would land near min and clamp to the lower bound.
  const Simulation::RandomWalk top{1, kI64Max - 100, kI64Max, kI64Max};
  for (std::uint64_t x : {~std::uint64_t{0} - 1, ~std::uint64_t{0} - 2, std::uint64_t{1} << 63}) {
    // The third argument is the raw draw, passed in directly so the test chooses it; the walk must
    // stay at max.
    EXPECT_EQ(random_walk_next(top, kI64Max, x), kI64Max) << x;
  }
  const Simulation::RandomWalk bottom{1, kI64Min, kI64Min + 100, kI64Max};
  // At the bottom of i64, with draw 0, the walk stays at min.
  EXPECT_EQ(random_walk_next(bottom, kI64Min, 0), kI64Min);
}

TEST(Generators, RandomSeedZeroMatchesSeedOne) {
  // The area plays no part in the value: a Coils point with Random still yields the integer draw.
  PointState a = make_point_state({DataArea::Coils, 0, {}, {Simulation::Random{0, -50, 50}}});
  PointState b = make_point_state({DataArea::Coils, 0, {}, {Simulation::Random{1, -50, 50}}});
  XorShift64 ref(1);
  for (int i = 0; i < 16; ++i) {
    const PointValue va = evaluate_point(a, 0);
    EXPECT_EQ(va, evaluate_point(b, 0));
    // Seed 0 behaves as seed 1, and each evaluation is one next_in_range over -50..50.
    EXPECT_EQ(va, PointValue(ref.next_in_range(std::int64_t{-50}, std::int64_t{50})));
  }
}

TEST(PointState, FormatAndGeneratorAtStart) {
  const PointState bit = make_point_state(
      {DataArea::Coils, 3, PointFormat::Float, {Simulation::Constant{PointValue(true)}}});
  // A bit area keeps no format: the Float asked for is dropped.
  EXPECT_FALSE(bit.format.has_value());
  const PointState plain =
      make_point_state({DataArea::InputRegisters, 4, {}, {Simulation::Sine{10, 1.0, 0.0}}});
  // A register point without a format defaults to Unsigned, and a generator with no seed of its
  // own starts its generator at 1.
  EXPECT_EQ(plain.format, PointFormat::Unsigned);
  EXPECT_EQ(plain.rng, XorShift64(1));
  const PointState typed = make_point_state(
      {DataArea::HoldingRegisters, 9, PointFormat::Double, {Simulation::Random{77, 0, 1}}});
  EXPECT_EQ(typed.format, PointFormat::Double);
  // A Random seed becomes the generator's state directly, and the walk starts at 0.
  EXPECT_EQ(typed.rng.state, 77u);
  EXPECT_EQ(typed.walk, 0);
  EXPECT_EQ(typed.address, 9);
}

TEST(PointState, BuildingRepeatsTheSimulationRules) {
  const std::vector<PointSimulation> good = {
      {DataArea::Coils, 0, {}, {Simulation::Pulse{true, false, 10, 0.5}}},
      {DataArea::HoldingRegisters, 1, {}, {Simulation::RandomWalk{5, 0, 9, 1}}},
  };
  auto built = build_point_states(good);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ((*built)[1].rng.state, 5u);

  const std::vector<PointSimulation> bad = {
      good[0], {DataArea::HoldingRegisters, 2, {}, {Simulation::Ramp{0, 10, 0, 100}}}};
  auto failed = build_point_states(bad);
  ASSERT_FALSE(failed.has_value());
  // The build fails on the bad second point with the same text the simulation rules give.
  EXPECT_EQ(failed.error().text(), "ramp step must be positive");
}

TEST(PointValueAsBit, Table) {
  struct Case {
    PointValue v;
    bool bit;
  };
  const Case cases[] = {
      {PointValue(false), false},
      {PointValue(true), true},
      {PointValue(std::int16_t{0}), false},
      {PointValue(std::int16_t{-1}), true},
      {PointValue(std::uint64_t{1} << 40), true},
      {PointValue(0.0f), false},
      {PointValue(-0.0), false},
      {PointValue(std::nan("")), true},
      {PointValue(1e-300), true},
      {PointValue(std::string{}), false},
      {PointValue(std::string{"x"}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(point_value_as_bit(c.v), c.bit) << c.v.index();
}

}  // namespace
}  // namespace tarvo::quelta
