#pragma once
// The Modbus TCP ADU: a 7-byte MBAP header (transaction id, protocol id 0,
// length, unit id) and the PDU. Pure code over bytes; the TCP server reads
// the header first and then exactly the announced remainder.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvo/core/result.hpp"
#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus {

inline constexpr std::size_t kMbapHeaderSize = 7;
inline constexpr std::size_t kMaxMbapAduSize = kMbapHeaderSize + kMaxPduSize;

// Checks the first 7 bytes (protocol id 0, length 2..=254) and gives the size
// of the whole ADU, length + 6. Fewer than 7 bytes: Incomplete.
Result<std::size_t, ModbusError> check_mbap_header(std::span<const std::uint8_t> header);

// A parsed request ADU whose PDU stays in the bytes it was parsed from.
struct MbapFrame {
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::span<const std::uint8_t> pdu;
};

// Parses one whole ADU: the header checks, then the byte count must be
// length + 6 exactly.
Result<MbapFrame, ModbusError> parse_mbap_frame(std::span<const std::uint8_t> adu);

// The reply ADU around a PDU of 1..=253 bytes into `out`, replacing what it
// held and keeping its storage; otherwise InvalidFrame "PDU length must be
// in 1..=253".
Result<void, ModbusError> encode_mbap_adu_into(std::uint16_t transaction_id, std::uint8_t unit_id,
                                               std::span<const std::uint8_t> pdu, Bytes& out);

}  // namespace tarvo::modbus
