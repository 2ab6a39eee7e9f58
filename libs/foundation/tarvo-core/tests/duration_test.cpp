/*
 * Tests Duration's short text form, its conversions to and from std::chrono, and its ordering.
 */
#include "tarvo/core/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvo::core {
namespace {

struct ShortFormCase {
  Duration d;
  const char* text;
};

TEST(DurationShortForm, LargestUnitAndTrimmedFraction) {
  // The largest unit reached is chosen and the fraction loses its trailing zeros. 4'011'000 ns is
  // 4 ms with 11'000 ns left; written in six digits that is 011000, trimmed to "4.011ms". Any
  // non-zero seconds field picks seconds, while {0, 999'999'999} stays in milliseconds.
  const ShortFormCase cases[] = {
      {Duration{}, "0ns"},
      {Duration::from_nanos(1), "1ns"},
      {Duration::from_nanos(999), "999ns"},
      {Duration::from_nanos(1000), "1\u00b5s"},
      {Duration::from_nanos(1500), "1.5\u00b5s"},
      {Duration::from_nanos(999'999), "999.999\u00b5s"},
      {Duration::from_millis(100), "100ms"},
      {Duration::from_nanos(4'011'000), "4.011ms"},
      {Duration::from_nanos(2'250'000), "2.25ms"},
      {Duration::from_nanos(1'000'001), "1.000001ms"},
      {Duration::from_nanos(999'999'999), "999.999999ms"},
      {Duration::from_secs(1), "1s"},
      {Duration::from_secs(10), "10s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration{0, 1'000'000'000 - 1}, "999.999999ms"},
      {Duration{18'446'744'073'709'551'615u, 999'999'999}, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.text) << c.d.secs << "s " << c.d.nanos << "ns";
    // The fmt formatter for Duration must give exactly format_duration's text.
    EXPECT_EQ(fmt::format("after {}", c.d), std::string("after ") + c.text);
  }
}

TEST(DurationChrono, ConvertsBothWays) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Duration::from_chrono(1500ms), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_chrono(3h), Duration::from_secs(10800));
  // A negative chrono span becomes zero.
  EXPECT_EQ(Duration::from_chrono(-5ms), Duration{});
  EXPECT_EQ(Duration::from_chrono(std::chrono::duration<double>(0.25)), Duration::from_millis(250));
  EXPECT_EQ((Duration{2, 5}).to_chrono(), 2'000'000'005ns);
  EXPECT_EQ(Duration::from_micros(1'000'001).to_chrono(), 1'000'001us);
  // A span beyond what nanoseconds can count saturates rather than wrapping.
  auto max = std::chrono::nanoseconds::max();
  // 2^40 seconds is about 1.1e12 s, beyond the roughly 9.2e9 s that signed 64-bit nanoseconds can
  // hold.
  EXPECT_EQ((Duration{std::uint64_t{1} << 40, 0}).to_chrono(), max);
  // The largest nanosecond count survives the round trip unchanged.
  EXPECT_EQ(Duration::from_chrono(max).to_chrono(), max);
}

TEST(DurationOrder, ComparesSecondsThenNanoseconds) {
  EXPECT_LT(Duration::from_millis(999), Duration::from_secs(1));
  EXPECT_LT((Duration{1, 0}), (Duration{1, 1}));
  EXPECT_GT(Duration::from_secs(2), (Duration{1, 999'999'999}));
  EXPECT_TRUE(Duration{}.is_zero());
  EXPECT_FALSE(Duration::from_nanos(1).is_zero());
}

}  // namespace
}  // namespace tarvo::core
