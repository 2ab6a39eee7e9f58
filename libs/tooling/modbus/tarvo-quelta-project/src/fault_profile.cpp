/*
 * Writes fault profiles and their parts in a debug form built from names and braces. A delay
 * prints as Fixed or Uniform with its milliseconds, and each override prints with its two codes. A
 * profile prints its delay as Some(...) or None, its overrides in brackets separated by commas,
 * and its two rates as float text.
 */
#include "tarvo/quelta/fault_profile.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarvo::quelta {
namespace {

// Shortest round-trip digits, with ".0" on whole numbers as in the project file.
std::string float_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Whole numbers come from to_chars with no point, so 1 becomes "1" and then "1.0". Text holding
  // an exponent or an n, such as 1e+300, inf or nan, is left as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string debug_string(const DelaySpec& d) {
  if (const auto* f = std::get_if<DelaySpec::Fixed>(&d.value))
    return fmt::format("Fixed {{ millis: {} }}", f->millis);
  const auto& u = std::get<DelaySpec::Uniform>(d.value);
  return fmt::format("Uniform {{ min_ms: {}, max_ms: {} }}", u.min_ms, u.max_ms);
}

std::string debug_string(const ExceptionOverride& o) {
  return fmt::format("ExceptionOverride {{ function_code: {}, code: {} }}", o.function_code,
                     o.code);
}

std::string debug_string(const FaultProfile& p) {
  std::string overrides;
  for (const auto& o : p.exception_overrides) {
    if (!overrides.empty()) overrides += ", ";
    overrides += debug_string(o);
  }
  return fmt::format(
      "FaultProfile {{ delay: {}, drop_rate: {}, exception_overrides: [{}], bit_flip_rate: {} }}",
      p.delay ? fmt::format("Some({})", debug_string(*p.delay)) : std::string("None"),
      float_text(p.drop_rate), overrides, float_text(p.bit_flip_rate));
}

}  // namespace tarvo::quelta
