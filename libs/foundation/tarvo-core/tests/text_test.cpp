#include "tarvo/core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarvo::core::is_blank;
using tarvo::core::is_unicode_white_space;
using tarvo::core::trim_unicode_white_space;

TEST(UnicodeWhiteSpace, EveryWhiteSpaceCodePointAndItsNeighbours) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << unsigned(c);
  // Neighbours and look-alikes that are not White_Space (zero-width space,
  // zero-width no-break space, Mongolian vowel separator, information separators).
  const char32_t other[] = {0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,
                            0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t c : other) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << unsigned(c);
}

TEST(UnicodeWhiteSpace, TrimTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\nabc\n ", "abc"},
      {"\xC2\xA0"
       "a b"
       "\xE3\x80\x80",
       "a b"},                                     // no-break space, ideographic space
      {"\xE2\x80\xA8\xE1\x9A\x80x\xC2\x85", "x"},  // line separator, ogham, next line
      {"  \xE7\xBD\x91\xE5\x85\xB3  ", "\xE7\xBD\x91\xE5\x85\xB3"},  // CJK text stays whole
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},    // zero-width space is kept
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},                              // byte-order mark is not blank
      // Malformed UTF-8 is never white space: a lone continuation byte, a
      // truncated sequence, and an overlong encoding of a space.
      {" \x80 ", "\x80"},
      {" \xE3\x80", "\xE3\x80"},
      {"\xC0\xA0", "\xC0\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeWhiteSpace, Blank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("   \xC2\xA0"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\t\xE2\x80\x89"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

}  // namespace
