#pragma once
// A non-negative span of time held as whole seconds plus nanoseconds, the
// form every setting and message of the transports uses.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace tarvo::core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return Duration{us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }

  // Any std::chrono duration; a negative one becomes zero (a duration has no sign).
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    if (d <= d.zero()) {
      return Duration{};
    }
    auto whole = std::chrono::floor<std::chrono::seconds>(d);
    auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return Duration{static_cast<std::uint64_t>(whole.count()),
                    static_cast<std::uint32_t>(rest.count())};
  }

  // As std::chrono::nanoseconds, saturating at its largest value (about 292 years)
  // so that a huge setting means "practically never" rather than wrapping around.
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(max / kNanosPerSec);
    if (secs > max_secs || (secs == max_secs && nanos > max % kNanosPerSec)) {
      return std::chrono::nanoseconds(max);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * kNanosPerSec + nanos);
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr std::strong_ordering operator<=>(const Duration&, const Duration&) = default;
};

// The short form used inside messages: the value in the largest of s, ms, µs, ns
// in which it is at least 1, the fraction up to its last non-zero digit, the unit
// right after the number: "10s", "1.5s", "100ms", "4.011ms", "0ns" (µ is U+00B5).
std::string format_duration(Duration d);

}  // namespace tarvo::core

template <>
struct fmt::formatter<tarvo::core::Duration> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const tarvo::core::Duration& d, FormatContext& ctx) const {
    std::string text = tarvo::core::format_duration(d);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
