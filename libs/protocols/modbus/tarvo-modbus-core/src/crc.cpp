/*
 * Computes the two serial checksums: the Modbus CRC-16, through a 256-entry table built at compile
 * time, and the LRC that ASCII frames carry.
 */
#include "tarvo/modbus/crc.hpp"

#include <array>

namespace tarvo::modbus {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      // Right shift with 0xA001, the bit-reversed polynomial, XORed in when the bit shifted out is
      // 1; eight steps per table entry.
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  // Starts at 0xFFFF; each byte is folded into the low byte and looked up.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFFU]);
  }
  return crc;
}

std::uint8_t lrc(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) {
    sum = static_cast<std::uint8_t>(sum + b);
  }
  // The two's complement of the byte sum, so that the bytes plus this LRC sum to zero modulo 256.
  return static_cast<std::uint8_t>(-sum);
}

}  // namespace tarvo::modbus
