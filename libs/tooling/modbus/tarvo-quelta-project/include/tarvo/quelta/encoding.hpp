#pragma once
// Typed point values to 16-bit register words. Pure; no state.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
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

// The registers of one encoded value: up to four held in place, a text's on
// the heap. The tick encodes every point of every device each time: this way
// only texts cost an allocation.
class PointWords {
 public:
  PointWords(std::initializer_list<std::uint16_t> words) : size_(words.size()) {
    std::copy(words.begin(), words.end(), small_.begin());
  }
  explicit PointWords(std::vector<std::uint16_t> text)
      : size_(text.size()), text_(std::move(text)) {}

  std::span<const std::uint16_t> words() const noexcept {
    return text_.empty() ? std::span<const std::uint16_t>(small_.data(), size_)
                         : std::span<const std::uint16_t>(text_);
  }

 private:
  std::array<std::uint16_t, 4> small_{};
  std::size_t size_ = 0;
  std::vector<std::uint16_t> text_;
};

// The words of `value` in `format`, first register (lowest address) first:
// one, two or four words, or ceil(n / 2) for a text of n bytes. The swap
// variants reverse the order of the 16-bit words; the bytes inside a word
// are never exchanged.
Result<PointWords, EncodeError> encode_point_words(PointFormat format, const PointValue& value);
// The same words in a vector.
Result<std::vector<std::uint16_t>, EncodeError> encode_point_value(PointFormat format,
                                                                   const PointValue& value);

}  // namespace tarvo::quelta
