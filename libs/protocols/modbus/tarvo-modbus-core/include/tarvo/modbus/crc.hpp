#pragma once
// The two checksums of the serial line: CRC-16/MODBUS for RTU, LRC for ASCII.

#include <cstdint>
#include <span>

namespace tarvo::modbus {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final
// inversion. Sent low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// The two's complement of the 8-bit sum: a correct frame, LRC included,
// sums to 0 mod 256.
std::uint8_t lrc(std::span<const std::uint8_t> bytes);

}  // namespace tarvo::modbus
