#pragma once
// RTU framing: unit, PDU, CRC-16 low byte first. Pure code over bytes; the
// frame boundary (a silence on the line) is the serial server's business.

#include <cstdint>
#include <span>

#include "tarvo/core/result.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/modbus/serial_frame.hpp"

namespace tarvo::modbus {

Result<Bytes, ModbusError> encode_rtu_adu(std::uint8_t unit_id, std::span<const std::uint8_t> pdu);

// Checks, in order: length 4..=256, CRC, unit 0..=247.
Result<SerialFrame, ModbusError> decode_rtu_adu(std::span<const std::uint8_t> adu);

}  // namespace tarvo::modbus
