#pragma once
// The value generators of simulated points and the engine's pseudo-random
// generator. The formulas are pure functions of their inputs so that a
// point's value at a given elapsed time is the same on every machine.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/quelta/checks.hpp"
#include "tarvo/quelta/point_value.hpp"
#include "tarvo/quelta/simulation.hpp"

namespace tarvo::modbus {
struct DeviceStore;
}

namespace tarvo::quelta {

// Marsaglia's xorshift (13, 7, 17). The state is never 0: seeding with 0
// gives 1, because 0 is the generator's only fixed point.
struct XorShift64 {
  std::uint64_t state = 1;

  XorShift64() = default;
  explicit XorShift64(std::uint64_t seed) : state(seed == 0 ? 1 : seed) {}

  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }

  // A float in [0, 1) from the top 53 bits of one draw.
  double next_fraction() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // min + (draw mod (max - min + 1)), all in wrapping u64 arithmetic. When
  // the span covers all 2^64 values it wraps to 0; the draw is then taken
  // whole, which is the same as reducing it modulo 2^64.
  std::uint64_t next_in_range(std::uint64_t min, std::uint64_t max) {
    const std::uint64_t x = next();
    const std::uint64_t span = max - min + 1;
    return min + (span == 0 ? x : x % span);
  }
  std::int64_t next_in_range(std::int64_t min, std::int64_t max) {
    return static_cast<std::int64_t>(
        next_in_range(static_cast<std::uint64_t>(min), static_cast<std::uint64_t>(max)));
  }

  bool operator==(const XorShift64&) const = default;
};

// "XorShift64 { state: 1 }"
std::string debug_string(const XorShift64& rng);

// One round of SplitMix64 (Steele, Lea, Flood). Small seeds such as unit
// ids would make xorshift's first draws tiny; passing them through this
// mixer first spreads them over all 64 bits.
constexpr std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The generator of the fault injector for one unit (the catch-all passes
// 0): deterministic per unit, and units 0 and 1 share the same start.
inline XorShift64 fault_rng_for_unit(std::uint8_t unit_id) {
  const std::uint64_t base = unit_id < 1 ? 1 : unit_id;
  return XorShift64(splitmix64(base));
}

// The tick's state of one simulated point.
struct PointState {
  Simulation sim;
  XorShift64 rng;         // seeded from the simulation's seed; 1 for the other kinds
  std::int64_t walk = 0;  // the random walk's position
  std::uint16_t address = 0;
  DataArea area{};
  // Bit areas have none; register areas their configured format, or
  // unsigned when the point has none.
  std::optional<PointFormat> format;
};

// The state of one point when its device starts. The simulation is taken
// as it is; callers check it first.
PointState make_point_state(const PointSimulation& point);

// The states of a device's points in list order, after the simulation
// rules of the project check: the formulas below divide by the periods and
// steps these rules keep non-zero.
Result<std::vector<PointState>, SimulationError> build_point_states(
    const std::vector<PointSimulation>& points);

// The generators, at elapsed time `elapsed_ms`. Periods are non-zero, ramp
// steps and walk steps positive and min not above max, as the project
// check guarantees.
double sine_value(const Simulation::Sine& s, std::uint64_t elapsed_ms);
std::int64_t ramp_value(const Simulation::Ramp& r, std::uint64_t elapsed_ms);
bool pulse_is_on(const Simulation::Pulse& p, std::uint64_t elapsed_ms);
// The walk's next position from `walk` with the draw `x`.
std::int64_t random_walk_next(const Simulation::RandomWalk& w, std::int64_t walk, std::uint64_t x);

// The point's value at `elapsed_ms`; advances the random kinds' generator
// once (and moves the walk).
PointValue evaluate_point(PointState& point, std::uint64_t elapsed_ms);

// How a value reads as a coil or discrete input.
bool point_value_as_bit(const PointValue& value);

// Evaluates every point in list order and writes the values into the
// store; a later point overwrites an earlier one at the same addresses.
// Every stored point moves the store's change counter; a point whose value
// does not fit or does not encode is skipped. The caller holds the store's
// write lock (and the device's points lock, taken first).
void simulate_tick(std::vector<PointState>& points, std::uint64_t elapsed_ms,
                   tarvo::modbus::DeviceStore& store);

}  // namespace tarvo::quelta
