#include "tarvo/quelta/generators.hpp"

#include "tarvo/modbus/store.hpp"
#include "tarvo/quelta/encoding.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <type_traits>

namespace tarvo::quelta {

std::string debug_string(const XorShift64& rng) {
  return fmt::format("XorShift64 {{ state: {} }}", rng.state);
}

PointState make_point_state(const PointSimulation& point) {
  PointState st;
  st.sim = point.sim;
  st.address = point.address;
  st.area = point.area;
  if (!tarvo::modbus::is_bit_area(point.area)) {
    st.format = point.format.value_or(PointFormat::Unsigned);
  }
  if (const auto* r = std::get_if<Simulation::Random>(&point.sim.value)) {
    st.rng = XorShift64(r->seed);
  } else if (const auto* w = std::get_if<Simulation::RandomWalk>(&point.sim.value)) {
    st.rng = XorShift64(w->seed);
  }
  return st;
}

Result<std::vector<PointState>, SimulationError> build_point_states(
    const std::vector<PointSimulation>& points) {
  std::vector<PointState> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    if (auto err = check_simulation(p.sim)) return tl::unexpected(std::move(*err));
    out.push_back(make_point_state(p));
  }
  return out;
}

double sine_value(const Simulation::Sine& s, std::uint64_t elapsed_ms) {
  const std::uint64_t r = elapsed_ms % s.period_ms;
  const double phase = static_cast<double>(r) / static_cast<double>(s.period_ms);
  // Two separate roundings (product, then sum): the build forbids
  // contracting them into a fused multiply-add, so every machine agrees.
  const double scaled = std::sin(phase * 6.283185307179586) * s.amplitude;
  return scaled + s.offset;
}

std::int64_t ramp_value(const Simulation::Ramp& r, std::uint64_t elapsed_ms) {
  // All in wrapping u64 arithmetic: a range wider than 2^63 - 1 would turn
  // a signed span negative. A full-range ramp with step 1 has 2^64 steps,
  // so its count wraps to 0; the position is then q itself (q mod 2^64).
  const std::uint64_t q = elapsed_ms / r.period_ms;
  const std::uint64_t span = static_cast<std::uint64_t>(r.max) - static_cast<std::uint64_t>(r.min);
  const std::uint64_t steps = span / static_cast<std::uint64_t>(r.step);
  const std::uint64_t count = steps + 1;
  const std::uint64_t pos = count == 0 ? q : q % count;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(r.min) +
                                   static_cast<std::uint64_t>(r.step) * pos);
}

bool pulse_is_on(const Simulation::Pulse& p, std::uint64_t elapsed_ms) {
  const std::uint64_t r = elapsed_ms % p.period_ms;
  const double fraction = static_cast<double>(r) / static_cast<double>(p.period_ms);
  return p.duty > fraction;
}

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::int64_t random_walk_next(const Simulation::RandomWalk& w, std::int64_t walk, std::uint64_t x) {
  const std::uint64_t max_step = static_cast<std::uint64_t>(w.max_step);
  const std::uint64_t d = 2 * max_step + 1;
  // (x mod d) lies in 0..=2*max_step, so the wrapped difference is the
  // signed delta in -max_step..=max_step.
  const auto delta = static_cast<std::int64_t>((x % d) - max_step);
  // Saturating, so a walk near the top of i64 cannot wrap to the bottom
  // and be clamped up to min.
  const std::int64_t moved = saturating_add(walk, delta);
  if (moved < w.min) return w.min;
  if (moved > w.max) return w.max;
  return moved;
}

PointValue evaluate_point(PointState& point, std::uint64_t elapsed_ms) {
  return std::visit(
      [&](const auto& s) -> PointValue {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Simulation::Constant>) {
          return s.value;
        } else if constexpr (std::is_same_v<T, Simulation::Sine>) {
          return sine_value(s, elapsed_ms);
        } else if constexpr (std::is_same_v<T, Simulation::Ramp>) {
          return ramp_value(s, elapsed_ms);
        } else if constexpr (std::is_same_v<T, Simulation::Pulse>) {
          return pulse_is_on(s, elapsed_ms) ? s.on : s.off;
        } else if constexpr (std::is_same_v<T, Simulation::Random>) {
          return point.rng.next_in_range(s.min, s.max);
        } else {
          point.walk = random_walk_next(s, point.walk, point.rng.next());
          return point.walk;
        }
      },
      point.sim.value);
}

bool point_value_as_bit(const PointValue& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return !v.empty();
        } else if constexpr (std::is_floating_point_v<T>) {
          return v != 0.0;  // -0.0 is false, NaN is true
        } else {
          return v != 0;
        }
      },
      value);
}

void simulate_tick(std::vector<PointState>& points, std::uint64_t elapsed_ms,
                   tarvo::modbus::DeviceStore& store) {
  for (PointState& point : points) {
    const PointValue value = evaluate_point(point, elapsed_ms);
    if (tarvo::modbus::is_bit_area(point.area)) {
      // Outside the area: skipped, the change counter stays put.
      store.store_bit(point.area, point.address, point_value_as_bit(value));
      continue;
    }
    auto words = encode_point_words(point.format.value_or(PointFormat::Unsigned), value);
    if (!words) continue;  // not encodable in this format: skipped for this tick
    store.store_words(point.area, point.address, words->words());
  }
}

}  // namespace tarvo::quelta
