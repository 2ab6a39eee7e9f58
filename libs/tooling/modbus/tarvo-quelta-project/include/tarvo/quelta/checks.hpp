#pragma once
// The consistency check of a project and the errors of the project model.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tarvo/core/result.hpp"
#include "tarvo/core/variant.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/quelta/project_error.hpp"

namespace tarvo::quelta {

// A rule broken by one value simulation: one small struct per kind, each
// naming its kind, in the order of Kind, so that kind() is the index.
struct SimulationError {
  enum class Kind : std::uint8_t { NonZero, InvalidRange, RampStep, DutyCycle, WalkStep };

  // A period of 0: the one field a simulation needs non-zero.
  using NonZero = core::KindOnly<Kind::NonZero>;
  using InvalidRange = core::KindOnly<Kind::InvalidRange>;
  using RampStep = core::KindOnly<Kind::RampStep>;
  using DutyCycle = core::KindOnly<Kind::DutyCycle>;
  using WalkStep = core::KindOnly<Kind::WalkStep>;

  using Variant = std::variant<NonZero, InvalidRange, RampStep, DutyCycle, WalkStep>;

  Variant value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // "period must be non-zero", "simulation range is invalid: min exceeds max",
  // "ramp step must be positive", "duty cycle must be in 0.0..=1.0",
  // "random walk max step must be positive".
  std::string text() const;
  bool operator==(const SimulationError&) const = default;
};
static_assert(core::kinds_in_index_order<SimulationError::Variant>());

// A rule broken by a fault profile, in the same form.
struct FaultError {
  enum class Kind : std::uint8_t {
    DropRate,
    BitFlipRate,
    UniformDelay,
    FixedDelay,
    UnknownExceptionCode
  };

  using DropRate = core::KindOnly<Kind::DropRate>;
  using BitFlipRate = core::KindOnly<Kind::BitFlipRate>;
  using UniformDelay = core::KindOnly<Kind::UniformDelay>;
  using FixedDelay = core::KindOnly<Kind::FixedDelay>;
  // "unknown exception code {}" with the override's code.
  struct UnknownExceptionCode {
    static constexpr Kind kind = Kind::UnknownExceptionCode;
    std::uint8_t code = 0;
    bool operator==(const UnknownExceptionCode&) const = default;
  };

  using Variant =
      std::variant<DropRate, BitFlipRate, UniformDelay, FixedDelay, UnknownExceptionCode>;

  Variant value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // "drop rate must be in 0.0..=1.0", "bit flip rate must be in 0.0..=1.0",
  // "uniform delay minimum exceeds maximum", "fixed delay must be non-zero",
  // "unknown exception code {}".
  std::string text() const;
  bool operator==(const FaultError&) const = default;
};
static_assert(core::kinds_in_index_order<FaultError::Variant>());

// Registers a point of a register area occupies for the area-limit check:
// 1, 2 or 4 by format; a string point and a point without a format count 1.
std::uint32_t point_width(std::optional<PointFormat> format);

// The rules of a single simulation and of a fault profile, as the project
// check runs them.
std::optional<SimulationError> check_simulation(const Simulation& sim);
std::optional<FaultError> check_fault_profile(const FaultProfile& profile);

// Walks the project in a fixed order and reports the first rule that
// fails as ProjectError::Invalid ("invalid project: {}"). Pure.
Result<void, ProjectError> validate_project(const QueltaProject& project);

}  // namespace tarvo::quelta
