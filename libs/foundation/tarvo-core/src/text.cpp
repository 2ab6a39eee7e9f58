#include "tarvo/core/text.hpp"

#include <cstddef>
#include <cstdint>

namespace tarvo::core {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Every White_Space character is at most three bytes long in UTF-8, and
// all of them lie in well-formed sequences, so a simple decoder that only
// has to recognise them suffices: anything else is "not white space".

// Length of the white-space character starting at text[i], or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size() && (byte(i + 1) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return c >= 0x80 && is_unicode_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < text.size() && (byte(i + 1) & 0xC0) == 0x80 &&
      (byte(i + 2) & 0xC0) == 0x80) {
    const char32_t c =
        (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    return c >= 0x800 && is_unicode_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before text[end], or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text.substr(0, end), end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace tarvo::core
