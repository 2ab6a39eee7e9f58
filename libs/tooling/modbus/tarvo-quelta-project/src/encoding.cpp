/*
 * Turns a PointValue into the 16-bit register words of a PointFormat. Float and double formats go
 * through a float view, with narrow_to_f32 for 32 bits, and string packs the text's bytes two to a
 * word. The integer formats go through an Integer view and a range check for each format. The Swap
 * variants reverse the order of the words. Failures come back as EncodeError: InvalidString for
 * the string format, and OutOfRange for everything else.
 */
#include "tarvo/quelta/encoding.hpp"

#include <bit>
#include <limits>

#include "float_narrowing.hpp"
#include <optional>
#include <string>
#include <type_traits>

namespace tarvo::quelta {
namespace {

// The integer view of a value, wide enough for every integer kind: Bool as
// 0 or 1, the integer kinds exactly. Floats and strings have none.
struct Integer {
  bool negative;                    // value < 0
  std::uint64_t magnitude_or_bits;  // the value itself when not negative, else its two's complement
};

// Bool becomes 0 or 1; signed kinds are widened to int64 and then reinterpreted, so I16 -1 gives
// negative = true and all 64 bits set. Floats and strings give nothing, so an integer format
// refuses even 2.0 as out of range rather than rounding it.
std::optional<Integer> integer_view(const PointValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Integer> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Integer{false, x ? 1u : 0u};
        } else if constexpr (std::is_integral_v<T>) {
          if constexpr (std::is_signed_v<T>) {
            return Integer{x < 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(x))};
          } else {
            return Integer{false, static_cast<std::uint64_t>(x)};
          }
        } else {
          return std::nullopt;
        }
      },
      v);
}

// The float view: Bool as 0.0 or 1.0, integers rounded to the nearest
// double, F32 widened exactly, F64 as it is. Strings have none.
std::optional<double> float_view(const PointValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else {
          return static_cast<double>(x);
        }
      },
      v);
}

// The integer as a signed 64-bit value, when it is one.
bool fits_i64(const Integer& i) {
  // A negative value always fits, because it came from a signed kind of at most 64 bits. A
  // non-negative value fits up to INT64_MAX, so U64 2^63 does not.
  return i.negative ||
         i.magnitude_or_bits <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
}
// The result means something only once fits_i64 has passed; otherwise the bits would read as a
// negative number.
std::int64_t as_i64(const Integer& i) { return static_cast<std::int64_t>(i.magnitude_or_bits); }

// The fits_i64 test comes first, so that a huge U64 is not read as negative and let through. For
// example, I32 -40000 against -32768..32767 fails.
bool in_signed_range(const Integer& i, std::int64_t lo, std::int64_t hi) {
  if (!fits_i64(i)) return false;
  const std::int64_t v = as_i64(i);
  return v >= lo && v <= hi;
}

// Any negative value fails, even I16 -1 for Unsigned, although its low 16 bits would be 0xFFFF.
bool in_unsigned_range(const Integer& i, std::uint64_t hi) {
  return !i.negative && i.magnitude_or_bits <= hi;
}

// High word first unless swapped: 0x12345678 gives {0x1234, 0x5678}, and swapped {0x5678, 0x1234}.
PointWords words32(std::uint32_t bits, bool swap) {
  const auto hi = static_cast<std::uint16_t>(bits >> 16);
  const auto lo = static_cast<std::uint16_t>(bits);
  if (swap) return {lo, hi};
  return {hi, lo};
}

// Swapping reverses all four words, not just each pair: 0x0001000200030004 gives {1, 2, 3, 4}, or
// {4, 3, 2, 1} when swapped.
PointWords words64(std::uint64_t bits, bool swap) {
  const std::array<std::uint16_t, 4> w = {
      static_cast<std::uint16_t>(bits >> 48), static_cast<std::uint16_t>(bits >> 32),
      static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)};
  if (swap) return {w[3], w[2], w[1], w[0]};
  return {w[0], w[1], w[2], w[3]};
}

tl::unexpected<EncodeError> out_of_range(PointFormat f) {
  return tl::unexpected(EncodeError{EncodeError::Kind::OutOfRange, f, {}});
}

tl::unexpected<EncodeError> invalid_string(std::string_view message) {
  return tl::unexpected(
      EncodeError{EncodeError::Kind::InvalidString, PointFormat::String, message});
}

// A non-string value and an empty string are refused with different messages. The bytes go in as
// stored, the first of each pair in the high byte and with no change of encoding, so "abc" gives
// {0x6162, 0x6300}.
Result<PointWords, EncodeError> encode_string(const PointValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return invalid_string(kExpectedStringScalar);
  if (text->empty()) return invalid_string(kEmptyStringValue);
  std::vector<std::uint16_t> words;
  words.reserve((text->size() + 1) / 2);
  for (std::size_t i = 0; i < text->size(); i += 2) {
    const auto high = static_cast<std::uint8_t>((*text)[i]);
    // An odd byte count is padded with one 0 byte.
    const auto low = i + 1 < text->size() ? static_cast<std::uint8_t>((*text)[i + 1]) : 0;
    words.push_back(static_cast<std::uint16_t>((high << 8) | low));
  }
  return PointWords(std::move(words));
}

}  // namespace

// The first switch handles the formats that do not need the integer view. Float and double accept
// bools and integers as well as floats, so U16 1 in Float becomes 1.0f, with bits 0x3F800000,
// giving {0x3F80, 0x0000}, or {0x0000, 0x3F80} for FloatSwap.
Result<PointWords, EncodeError> encode_point_words(PointFormat format, const PointValue& value) {
  using F = PointFormat;
  switch (format) {
    case F::Float:
    case F::FloatSwap: {
      const auto f = float_view(value);
      if (!f) return out_of_range(format);
      return words32(std::bit_cast<std::uint32_t>(narrow_to_f32(*f)), format == F::FloatSwap);
    }
    case F::Double:
    case F::DoubleSwap: {
      const auto f = float_view(value);
      if (!f) return out_of_range(format);
      return words64(std::bit_cast<std::uint64_t>(*f), format == F::DoubleSwap);
    }
    case F::String:
      return encode_string(value);
    default:
      break;
  }

  // Every format left is an integer format, so a float or string value fails here.
  const auto i = integer_view(value);
  if (!i) return out_of_range(format);
  const std::uint64_t bits = i->magnitude_or_bits;
  switch (format) {
    case F::Signed:
      // The low 16 bits of the two's complement are stored, so -5 becomes 0xFFFB.
      if (!in_signed_range(*i, -32768, 32767)) return out_of_range(format);
      return PointWords{static_cast<std::uint16_t>(bits)};
    case F::Unsigned:
    case F::Hex:
    case F::Binary:
      // Hex and Binary share Unsigned's range and words; they differ only in name.
      if (!in_unsigned_range(*i, 0xFFFF)) return out_of_range(format);
      return PointWords{static_cast<std::uint16_t>(bits)};
    case F::Long:
    case F::LongSwap:
      if (!in_signed_range(*i, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max()))
        return out_of_range(format);
      // For example, -2 gives the 32 bits 0xFFFFFFFE, which is {0xFFFF, 0xFFFE}.
      return words32(static_cast<std::uint32_t>(bits), format == F::LongSwap);
    case F::UnsignedLong:
    case F::UnsignedLongSwap:
      if (!in_unsigned_range(*i, 0xFFFFFFFFu)) return out_of_range(format);
      return words32(static_cast<std::uint32_t>(bits), format == F::UnsignedLongSwap);
    case F::Int64:
    case F::Int64Swap:
      if (!fits_i64(*i)) return out_of_range(format);
      return words64(bits, format == F::Int64Swap);
    case F::Uint64:
    case F::Uint64Swap:
      // Every non-negative value fits, since the magnitude is itself 64 bits wide, so only the
      // sign is tested.
      if (i->negative) return out_of_range(format);
      return words64(bits, format == F::Uint64Swap);
    default:
      return out_of_range(format);  // unreachable: float and string formats are handled above
  }
}

// Copies the words out of PointWords into a vector; an error is passed on unchanged.
Result<std::vector<std::uint16_t>, EncodeError> encode_point_value(PointFormat format,
                                                                   const PointValue& value) {
  auto words = encode_point_words(format, value);
  if (!words) return tl::unexpected(words.error());
  const auto span = words->words();
  return std::vector<std::uint16_t>(span.begin(), span.end());
}

}  // namespace tarvo::quelta
