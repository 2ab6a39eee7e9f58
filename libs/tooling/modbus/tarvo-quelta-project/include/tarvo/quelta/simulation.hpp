#pragma once
// Simulated points: which point, in which register format, driven by
// which value generator.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "tarvo/modbus/data_area.hpp"
#include "tarvo/quelta/point_value.hpp"

namespace tarvo::quelta {

using tarvo::modbus::DataArea;

// The value generator of a point; the alternatives are in the order of
// their kind names ("constant", "sine", "ramp", "pulse", "random",
// "random_walk"), and every field is required in the project file.
struct Simulation {
  struct Constant {
    PointValue value;
    bool operator==(const Constant&) const = default;
  };
  struct Sine {
    std::uint64_t period_ms = 0;
    double amplitude = 0.0;
    double offset = 0.0;
    bool operator==(const Sine&) const = default;
  };
  struct Ramp {
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t step = 0;
    std::uint64_t period_ms = 0;
    bool operator==(const Ramp&) const = default;
  };
  struct Pulse {
    PointValue on;
    PointValue off;
    std::uint64_t period_ms = 0;
    double duty = 0.0;
    bool operator==(const Pulse&) const = default;
  };
  struct Random {
    std::uint64_t seed = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const Random&) const = default;
  };
  struct RandomWalk {
    std::uint64_t seed = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t max_step = 0;
    bool operator==(const RandomWalk&) const = default;
  };

  std::variant<Constant, Sine, Ramp, Pulse, Random, RandomWalk> value;

  bool operator==(const Simulation&) const = default;
};

// The "kind" of each generator in the project file, in the order of the
// alternatives.
inline constexpr std::string_view kSimulationKindNames[] = {"constant", "sine",   "ramp",
                                                            "pulse",    "random", "random_walk"};

// One simulated point. `address` is the point's first register for a
// multi-register format.
struct PointSimulation {
  DataArea area{};
  std::uint16_t address = 0;
  std::optional<PointFormat> format;
  Simulation sim;

  bool operator==(const PointSimulation&) const = default;
};

}  // namespace tarvo::quelta
