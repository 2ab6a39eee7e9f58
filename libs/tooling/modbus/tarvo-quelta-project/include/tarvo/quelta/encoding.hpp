#pragma once
// Typed point values to 16-bit register words. Pure; no state.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/quelta/point_value.hpp"

namespace tarvo::quelta {

struct EncodeError {
  enum class Kind : std::uint8_t {
    // The value's kind cannot be written in `format`, or its number lies
    // outside the format's range.
    OutOfRange,
    // The string format was given no usable string; `message` says why.
    InvalidString,
  };

  Kind kind = Kind::OutOfRange;
  PointFormat format = PointFormat::Unsigned;
  std::string_view message;  // InvalidString only; a static text

  bool operator==(const EncodeError&) const = default;
};

inline constexpr std::string_view kExpectedStringScalar = "expected a string scalar";
inline constexpr std::string_view kEmptyStringValue = "string value must not be empty";

// The words of `value` in `format`, first register (lowest address) first:
// one, two or four words, or ceil(n / 2) for a text of n bytes. The swap
// variants reverse the order of the 16-bit words; the bytes inside a word
// are never exchanged.
Result<std::vector<std::uint16_t>, EncodeError> encode_point_value(PointFormat format,
                                                                   const PointValue& value);

}  // namespace tarvo::quelta
