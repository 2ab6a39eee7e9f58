// Page calls come from the page: whatever their text, reading them fails
// cleanly. Whatever a payload holds, its string literal in the batch script
// stays one literal of valid UTF-8 with no raw control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo/shell/page_bridge.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvo::shell::parse_page_call(text);
  (void)tarvo::shell::decode_base64(text);

  std::string literal;
  tarvo::shell::append_js_string(literal, text);
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') std::abort();
  std::string_view inner(literal.data() + 1, literal.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    auto c = static_cast<unsigned char>(inner[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == '\\') {
      ++i;  // the escaped byte
      continue;
    }
    if (c == '"') std::abort();  // an unescaped quote would end the literal
  }
  if (!valid_utf8(inner)) std::abort();
  if (inner.find("\xE2\x80\xA8") != std::string_view::npos ||
      inner.find("\xE2\x80\xA9") != std::string_view::npos) {
    std::abort();
  }
  return 0;
}
