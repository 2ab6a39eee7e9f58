#pragma once
// ASCII framing: ':', unit, PDU and LRC as hexadecimal digit pairs, CR LF.
// Pure code over bytes.

#include <cstdint>
#include <span>

#include "tarvo/core/result.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/modbus/serial_frame.hpp"

namespace tarvo::modbus {

// Upper-case digits.
Result<Bytes, ModbusError> encode_ascii_adu(std::uint8_t unit_id,
                                            std::span<const std::uint8_t> pdu);

// Checks, in order: framing, even digit count, digits (either case),
// 3..=255 decoded bytes, LRC, unit 0..=247.
Result<SerialFrame, ModbusError> decode_ascii_adu(std::span<const std::uint8_t> adu);

}  // namespace tarvo::modbus
