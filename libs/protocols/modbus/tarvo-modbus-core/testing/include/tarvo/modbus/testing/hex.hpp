#pragma once
// Byte helpers for the Modbus tests: frames are written as hex text in the
// tables ("01 03 00 00 00 0A") and compared as hex text, so a failing case
// shows the bytes a reader can hold next to a capture.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus::testing {

// "01 03 0a" -> {0x01, 0x03, 0x0A}; anything but hex digits is skipped.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// {0x01, 0x03} -> "01 03".
inline std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace tarvo::modbus::testing
