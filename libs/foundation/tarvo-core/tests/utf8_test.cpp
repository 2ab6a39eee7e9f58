#include "tarvo/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarvo::core::is_valid_utf8;
using tarvo::core::utf8_lossy;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAtTheEdgesOfEachForm) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC3\xA4", true},              // U+00E4
      {"\xEF\xBB\xBFtext", true},      // a byte-order mark is text
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\x80", false},                 // stray continuation byte
      {"\xC0\xAF", false},             // overlong '/'
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong three-byte form
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", false},     // overlong four-byte form
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},  // cut short at the end
      {"\xC3(", false},
      // Long ASCII runs are read eight bytes at a time: what follows one, or
      // straddles the end of such a word, is still checked byte by byte.
      {"12345678\x80", false},
      {"1234567\xC3\xA4"
       "abcdefgh",
       true},
      {"abcdefg\xC3", false},
      {"abcdefghijklmno\xE2\x82\xAC", true},
      {"abcdefghijklmnop\xED\xA0\x80qrstuvwx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ttyS0", "ttyS0"},
      {"tty\xC3\xA4", "tty\xC3\xA4"},
      {"tty\xFF", "tty" + kFffd},
      {"\xFF\xFE", kFffd + kFffd},
      // A sequence cut short is one replacement, and the byte that broke
      // it starts afresh.
      {"\xE2\x82(", kFffd + "("},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\xC3\xA4", kFffd + "\xC3\xA4"},
      // A second byte outside its lead's range ends the part at the lead.
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

}  // namespace
