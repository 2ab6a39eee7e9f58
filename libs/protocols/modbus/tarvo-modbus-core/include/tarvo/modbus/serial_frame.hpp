#pragma once
// What the RTU and ASCII decoders give, and the framing of a serial device.

#include <cstddef>
#include <cstdint>

#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus {

enum class SerialMode : std::uint8_t { Rtu, Ascii };

// The longest legal ADU of each mode: the frame reader's limit.
inline constexpr std::size_t kRtuModeLimit = 256;
inline constexpr std::size_t kAsciiModeLimit = 513;
// The unit identifier, the largest PDU and the CRC; in ASCII the same with
// the LRC in place of the CRC, two characters a byte, between ':' and CR LF.
static_assert(kRtuModeLimit == 1 + kMaxPduSize + 2);
static_assert(kAsciiModeLimit == 1 + 2 * (1 + kMaxPduSize + 1) + 2);

constexpr std::size_t serial_mode_limit(SerialMode mode) {
  return mode == SerialMode::Rtu ? kRtuModeLimit : kAsciiModeLimit;
}

// Broadcast is 0; 248..=255 are reserved and never reach a decoder's caller.
inline constexpr std::uint8_t kMaxSerialUnitId = 247;

struct SerialFrame {
  std::uint8_t unit_id = 0;
  Bytes pdu;
  bool operator==(const SerialFrame&) const = default;
};

}  // namespace tarvo::modbus
