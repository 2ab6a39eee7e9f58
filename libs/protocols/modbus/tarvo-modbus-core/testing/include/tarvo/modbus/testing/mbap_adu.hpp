#pragma once
// Whole MBAP ADUs with their PDU copied out, for tests: the server itself
// reads a frame in place (parse_mbap_frame) and writes its replies with
// encode_mbap_adu_into.

#include <cstdint>
#include <span>

#include "tarvo/core/result.hpp"
#include "tarvo/modbus/mbap.hpp"

namespace tarvo::modbus::testing {

// A parsed ADU: the header's transaction and unit ids and a copy of the PDU.
struct MbapAdu {
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  Bytes pdu;
  bool operator==(const MbapAdu&) const = default;
};

// Parses one whole ADU with parse_mbap_frame's checks: the header checks,
// then the byte count must be length + 6 exactly.
inline Result<MbapAdu, ModbusError> parse_mbap_adu(std::span<const std::uint8_t> adu) {
  auto frame = parse_mbap_frame(adu);
  if (!frame) return unexpected(frame.error());
  return MbapAdu{frame->transaction_id, frame->unit_id,
                 Bytes(frame->pdu.begin(), frame->pdu.end())};
}

// The ADU around a PDU of 1..=253 bytes, as encode_mbap_adu_into writes it;
// otherwise InvalidFrame "PDU length must be in 1..=253".
inline Result<Bytes, ModbusError> encode_mbap_adu(std::uint16_t transaction_id,
                                                  std::uint8_t unit_id,
                                                  std::span<const std::uint8_t> pdu) {
  Bytes adu;
  auto encoded = encode_mbap_adu_into(transaction_id, unit_id, pdu, adu);
  if (!encoded) return unexpected(encoded.error());
  return adu;
}

}  // namespace tarvo::modbus::testing
