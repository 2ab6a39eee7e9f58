/*
 * Tests encode_point_value, which turns one PointValue into the 16-bit register words of a
 * PointFormat or refuses it with an EncodeError. A table of cases fixes range edges, word order,
 * float rounding and string packing for each format. Further tests check that every numeric format
 * encodes a boolean to its width and refuses kinds it cannot carry, that Hex and Binary behave
 * like Unsigned, that NaN stays NaN as a float, and the two string-format errors.
 */
#include "tarvo/quelta/encoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::quelta {
namespace {

using F = PointFormat;
using W = std::vector<std::uint16_t>;

// Each value is encoded with format; an empty words list means the encoder must refuse with
// OutOfRange, naming that same format.
struct Case {
  F format;
  PointValue value;
  W words;  // empty: OutOfRange expected
};

// Labels failures with the format name and the value's kind, since one format appears in many
// rows.
std::string describe(const Case& c) {
  return std::string(point_format_name(c.format)) + " <- " +
         std::string(point_value_kind_name(point_value_kind(c.value)));
}

// Powers of two for the range edges; for example, kPow31 is one past the top of Long, and its
// negative is Long's lowest accepted value.
constexpr std::uint64_t kPow31 = 1ull << 31;
constexpr std::uint64_t kPow32 = 1ull << 32;
constexpr std::uint64_t kPow63 = 1ull << 63;

// Every format, with its range edges, its word order and the kinds it refuses.
const Case kCases[] = {
    // signed
    {F::Signed, std::int64_t{-32768}, {0x8000}},
    {F::Signed, std::int64_t{32767}, {0x7FFF}},
    {F::Signed, std::int64_t{-32769}, {}},
    {F::Signed, std::uint16_t{40000}, {}},
    {F::Signed, true, {0x0001}},
    {F::Signed, std::int16_t{-2}, {0xFFFE}},
    {F::Signed, 1.0f, {}},
    {F::Signed, 2.0, {}},
    // unsigned, hex, binary
    {F::Unsigned, std::int16_t{-1}, {}},
    {F::Unsigned, std::uint64_t{65535}, {0xFFFF}},
    {F::Unsigned, std::uint64_t{65536}, {}},
    {F::Unsigned, false, {0x0000}},
    {F::Hex, std::uint16_t{0xBEEF}, {0xBEEF}},
    {F::Hex, std::int32_t{-1}, {}},
    {F::Binary, std::uint32_t{0x8001}, {0x8001}},
    {F::Binary, std::uint32_t{0x10000}, {}},
    // long, long_swap
    {F::Long, std::int32_t{-2}, {0xFFFF, 0xFFFE}},
    {F::Long, std::int16_t{-2}, {0xFFFF, 0xFFFE}},
    {F::Long, std::uint32_t{kPow31}, {}},
    {F::Long, std::int64_t{-std::int64_t(kPow31)}, {0x8000, 0x0000}},
    {F::Long, std::int64_t{-std::int64_t(kPow31) - 1}, {}},
    {F::LongSwap, std::int32_t{0x12345678}, {0x5678, 0x1234}},
    {F::LongSwap, std::uint64_t{kPow31}, {}},
    // unsigned_long, unsigned_long_swap
    {F::UnsignedLong, std::uint32_t{0x12345678}, {0x1234, 0x5678}},
    {F::UnsignedLong, std::uint64_t{kPow32}, {}},
    {F::UnsignedLong, std::uint64_t{kPow32 - 1}, {0xFFFF, 0xFFFF}},
    {F::UnsignedLong, std::int16_t{-1}, {}},
    {F::UnsignedLongSwap, std::uint32_t{0x12345678}, {0x5678, 0x1234}},
    // float, float_swap
    {F::Float, 1.0, {0x3F80, 0x0000}},
    {F::FloatSwap, 1.0, {0x0000, 0x3F80}},
    {F::Float, 1e40, {0x7F80, 0x0000}},
    {F::Float, -1e40, {0xFF80, 0x0000}},
    {F::Float, 0.1f, {0x3DCC, 0xCCCD}},
    {F::Float, true, {0x3F80, 0x0000}},
    {F::Float, std::int16_t{-2}, {0xC000, 0x0000}},
    {F::Float, std::numeric_limits<double>::infinity(), {0x7F80, 0x0000}},
    // 2^53 + 1 rounds to 2^53 as a double first, then stays 2^53 as a float.
    {F::Float, std::int64_t{(1ll << 53) + 1}, {0x5A00, 0x0000}},
    // 2^24 + 1 + 2^-? : the double 16777217 rounds to even, 16777216.
    {F::Float, std::uint32_t{16777217}, {0x4B80, 0x0000}},
    // The largest double below the float overflow limit rounds to FLT_MAX, the limit itself to
    // infinity.
    {F::Float, double(std::numeric_limits<float>::max()) + 0x1p102, {0x7F7F, 0xFFFF}},
    {F::Float, double(std::numeric_limits<float>::max()) + 0x1p103, {0x7F80, 0x0000}},
    {F::Float, std::string("1"), {}},
    // double, double_swap
    {F::Double, true, {0x3FF0, 0x0000, 0x0000, 0x0000}},
    {F::DoubleSwap, true, {0x0000, 0x0000, 0x0000, 0x3FF0}},
    {F::Double, 0.1f, {0x3FB9, 0x9999, 0xA000, 0x0000}},  // the float widened exactly
    {F::Double, -2.5, {0xC004, 0x0000, 0x0000, 0x0000}},
    // 2^63 - 1 has no double; it rounds to 2^63.
    {F::Double,
     std::int64_t{std::numeric_limits<std::int64_t>::max()},
     {0x43E0, 0x0000, 0x0000, 0x0000}},
    {F::Double,
     std::uint64_t{std::numeric_limits<std::uint64_t>::max()},
     {0x43F0, 0x0000, 0x0000, 0x0000}},
    {F::DoubleSwap, std::string("x"), {}},
    // int64, int64_swap
    {F::Int64, std::int16_t{-2}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
    {F::Int64, std::uint64_t{kPow63}, {}},
    {F::Int64, std::uint64_t{kPow63 - 1}, {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {F::Int64,
     std::int64_t{std::numeric_limits<std::int64_t>::min()},
     {0x8000, 0x0000, 0x0000, 0x0000}},
    {F::Int64Swap, std::int64_t{1}, {0x0001, 0x0000, 0x0000, 0x0000}},
    {F::Int64Swap, std::int64_t{0x0102030405060708}, {0x0708, 0x0506, 0x0304, 0x0102}},
    {F::Int64, 1.0, {}},
    // uint64, uint64_swap
    {F::Uint64, std::int32_t{-1}, {}},
    {F::Uint64, std::int64_t{std::numeric_limits<std::int64_t>::min()}, {}},
    {F::Uint64,
     std::uint64_t{std::numeric_limits<std::uint64_t>::max()},
     {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {F::Uint64, std::uint64_t{0x0102030405060708}, {0x0102, 0x0304, 0x0506, 0x0708}},
    {F::Uint64Swap, std::uint64_t{0x0102030405060708}, {0x0708, 0x0506, 0x0304, 0x0102}},
    {F::Uint64Swap, std::string("abc"), {}},
    // string
    {F::String, std::string("abc"), {0x6162, 0x6300}},
    {F::String, std::string("abcd"), {0x6162, 0x6364}},
    {F::String, std::string("\xC3\xA9"), {0xC3A9}},              // two-byte UTF-8 character
    {F::String, std::string("\xE7\xBD\x91"), {0xE7BD, 0x9100}},  // three bytes, odd count
    {F::String, std::string("a\0b", 3), {0x6100, 0x6200}},       // an inner NUL stays
};

// Words are compared as a whole list, so both the values and the word order must match. For
// example, LongSwap puts the low word of 0x12345678 first. Doubles beyond the float range, such as
// 1e40, encode as infinity rather than being refused.
TEST(EncodePointValue, FormatTable) {
  for (const auto& c : kCases) {
    const auto r = encode_point_value(c.format, c.value);
    if (c.words.empty()) {
      ASSERT_FALSE(r.has_value()) << describe(c);
      EXPECT_EQ(r.error().kind, EncodeError::Kind::OutOfRange) << describe(c);
      EXPECT_EQ(r.error().format, c.format) << describe(c);
    } else {
      ASSERT_TRUE(r.has_value()) << describe(c);
      EXPECT_EQ(*r, c.words) << describe(c);
    }
  }
}

TEST(EncodePointValue, EveryFormatHasAWidthAndRefusesWhatItCannotCarry) {
  // Every integer format refuses every float and string value, whatever the
  // number; every numeric format refuses a string. Widths per format index.
  const std::size_t widths[kPointFormatCount] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 0};
  // Casts each index to a format, so the widths array must follow the enum order. String is
  // skipped because it refuses a boolean.
  for (std::size_t i = 0; i < kPointFormatCount; ++i) {
    const auto f = static_cast<PointFormat>(i);
    if (f == F::String) continue;
    // Every numeric format accepts a boolean, which makes it a simple way to measure each format's
    // word count.
    const auto w = encode_point_value(f, true);
    ASSERT_TRUE(w.has_value()) << point_format_name(f);
    EXPECT_EQ(w->size(), widths[i]) << point_format_name(f);
    const bool is_float_format =
        f == F::Float || f == F::FloatSwap || f == F::Double || f == F::DoubleSwap;
    // Float and double inputs fail for every integer format even when the number, like 2.0 or 0.0,
    // is whole.
    EXPECT_EQ(encode_point_value(f, 2.0f).has_value(), is_float_format) << point_format_name(f);
    EXPECT_EQ(encode_point_value(f, 0.0).has_value(), is_float_format) << point_format_name(f);
    const auto s = encode_point_value(f, std::string("1"));
    ASSERT_FALSE(s.has_value());
    // The refusal is compared as a whole EncodeError, so a string sent to a numeric format must
    // carry an empty message.
    EXPECT_EQ(s.error(), (EncodeError{EncodeError::Kind::OutOfRange, f, {}}));
  }
}

// Each value is encoded three ways: Hex and Binary must succeed and fail on the same values as
// Unsigned and give the same words. For example, -1 and 65536 fail and 65535 gives one word.
TEST(EncodePointValue, HexAndBinaryEncodeLikeUnsigned) {
  const PointValue values[] = {
      std::uint16_t{0},  std::uint16_t{65535}, std::int64_t{-1}, std::uint64_t{65536}, true,
      std::int32_t{4660}};
  for (const auto& v : values) {
    const auto u = encode_point_value(F::Unsigned, v);
    for (F f : {F::Hex, F::Binary}) {
      const auto r = encode_point_value(f, v);
      ASSERT_EQ(r.has_value(), u.has_value()) << point_format_name(f);
      if (u) {
        EXPECT_EQ(*r, *u) << point_format_name(f);
      }
    }
  }
}

TEST(EncodePointValue, FloatKeepsNaN) {
  const auto r = encode_point_value(F::Float, std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(r.has_value());
  // Joins the two words high word first, the order Float uses in the table, then checks the bit
  // pattern: all exponent bits set and a non-zero fraction mean NaN, whatever the payload.
  const std::uint32_t bits = (std::uint32_t((*r)[0]) << 16) | (*r)[1];
  EXPECT_EQ(bits & 0x7F800000u, 0x7F800000u);
  EXPECT_NE(bits & 0x007FFFFFu, 0u);
}

// A non-string value given to String fails with InvalidString rather than OutOfRange, and so does
// an empty string, so a successful String encoding always has at least one word.
TEST(EncodePointValue, StringFormatErrors) {
  const auto not_string = encode_point_value(F::String, std::uint16_t{5});
  ASSERT_FALSE(not_string.has_value());
  EXPECT_EQ(not_string.error().kind, EncodeError::Kind::InvalidString);
  EXPECT_EQ(not_string.error().message, "expected a string scalar");

  const auto empty = encode_point_value(F::String, std::string());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, EncodeError::Kind::InvalidString);
  EXPECT_EQ(empty.error().message, "string value must not be empty");
}

}  // namespace
}  // namespace tarvo::quelta
