#include "tarvo/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarvo::core {

namespace {

struct Prefix {
  std::size_t length = 0;  // bytes that may begin a well-formed sequence
  bool complete = false;   // they form a whole one
};

// How far the bytes at s[i] follow a well-formed sequence. The second byte's
// range depends on the lead byte; that is what excludes overlong forms,
// surrogates and code points above U+10FFFF.
Prefix prefix_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  if (lead < 0x80) return {1, true};
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, false};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return {k, k == len};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of every JSON text, eight bytes at a time.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const Prefix p = prefix_at(bytes, i);
    if (!p.complete) return false;
    i += p.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Prefix p = prefix_at(bytes, i);
    if (p.complete) {
      out.append(bytes.substr(i, p.length));
      i += p.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += p.length == 0 ? 1 : p.length;
    }
  }
  return out;
}

}  // namespace tarvo::core
