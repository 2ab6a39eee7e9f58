#pragma once
// A device's fault settings: late, dropped, corrupted and overridden replies.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::quelta {

// How long to hold back each reply ("kind": "fixed" or "uniform").
struct DelaySpec {
  // No member initialiser (see SlaveConnection::Tcp); a default delay is Fixed 0.
  struct Fixed {
    std::uint64_t millis;
    bool operator==(const Fixed&) const = default;
  };
  struct Uniform {
    std::uint64_t min_ms = 0;
    std::uint64_t max_ms = 0;
    bool operator==(const Uniform&) const = default;
  };

  std::variant<Fixed, Uniform> value;

  bool operator==(const DelaySpec&) const = default;
};

// A function code answered with an exception code instead of being executed.
struct ExceptionOverride {
  std::uint8_t function_code = 0;
  std::uint8_t code = 0;

  bool operator==(const ExceptionOverride&) const = default;
};

// The default profile disturbs nothing.
struct FaultProfile {
  std::optional<DelaySpec> delay;
  double drop_rate = 0.0;
  std::vector<ExceptionOverride> exception_overrides;
  double bit_flip_rate = 0.0;

  bool operator==(const FaultProfile&) const = default;
};

// Debug forms for diagnostics, e.g.
// FaultProfile { delay: Some(Fixed { millis: 5 }), drop_rate: 0.5,
//   exception_overrides: [ExceptionOverride { function_code: 3, code: 2 }], bit_flip_rate: 0.0 }
std::string debug_string(const DelaySpec& d);
std::string debug_string(const ExceptionOverride& o);
std::string debug_string(const FaultProfile& p);

}  // namespace tarvo::quelta
