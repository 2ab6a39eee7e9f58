#include "tarvo/core/duration.hpp"

#include <charconv>

namespace tarvo::core {

namespace {

// `whole` then, when `frac` (of `digits` decimal places) is non-zero, a point and
// the fraction without its trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  char buf[48];
  char* end = std::to_chars(buf, buf + sizeof buf, whole).ptr;
  if (frac != 0) {
    *end++ = '.';
    char* first = end;
    for (int i = digits - 1; i >= 0; --i) {
      first[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    end = first + digits;
    while (end[-1] == '0') {
      --end;
    }
  }
  std::string out(buf, end);
  out.append(unit);
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  if (d.secs > 0) {
    return decimal(d.secs, d.nanos, 9, "s");
  }
  if (d.nanos >= 1'000'000) {
    return decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  }
  if (d.nanos >= 1000) {
    return decimal(d.nanos / 1000, d.nanos % 1000, 3, "\u00b5s");
  }
  return decimal(d.nanos, 0, 0, "ns");
}

}  // namespace tarvo::core
