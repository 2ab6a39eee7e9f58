/*
 * Checks, parses and builds the 7-byte MBAP header of Modbus TCP. check_mbap_header works on the
 * header alone, so a reader can learn the ADU size before the rest arrives; parse_mbap_frame
 * reuses it on a whole ADU and returns a PDU view into that buffer. encode_mbap_adu_into writes a
 * reply header with protocol id 0 ahead of a copy of the PDU.
 */
#include "tarvo/modbus/mbap.hpp"

namespace tarvo::modbus {

Result<std::size_t, ModbusError> check_mbap_header(std::span<const std::uint8_t> header) {
  if (header.size() < kMbapHeaderSize) {
    return unexpected(ModbusError::incomplete(kMbapHeaderSize, header.size()));
  }
  // Bytes 0-1 are the transaction id, 2-3 the protocol id, 4-5 the length, 6 the unit id, all
  // big-endian.
  std::uint16_t protocol = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
  if (protocol != 0) {
    return unexpected(ModbusError::invalid_frame("MBAP protocol identifier must be zero"));
  }
  // The length counts the unit identifier and the PDU.
  std::uint16_t length = static_cast<std::uint16_t>((header[4] << 8) | header[5]);
  // At least the unit identifier and a function code; at most the unit and the largest PDU.
  if (length < 2 || length > 1 + kMaxPduSize) {
    return unexpected(ModbusError::invalid_frame("MBAP length must be in 2..=254"));
  }
  // The six bytes before the unit identifier are not counted by the length: a length of 6 means a
  // 12-byte ADU.
  return static_cast<std::size_t>(length) + 6;
}

Result<MbapFrame, ModbusError> parse_mbap_frame(std::span<const std::uint8_t> adu) {
  auto total = check_mbap_header(adu);
  if (!total) {
    return unexpected(total.error());
  }
  // A span longer than the announced size is also reported as Incomplete, with got above needed.
  if (adu.size() != *total) {
    return unexpected(ModbusError::incomplete(*total, adu.size()));
  }
  // The pdu span points into `adu`, so that buffer must outlive the returned frame.
  return MbapFrame{static_cast<std::uint16_t>((adu[0] << 8) | adu[1]), adu[6],
                   adu.subspan(kMbapHeaderSize)};
}

Result<void, ModbusError> encode_mbap_adu_into(std::uint16_t transaction_id, std::uint8_t unit_id,
                                               std::span<const std::uint8_t> pdu, Bytes& out) {
  if (pdu.empty() || pdu.size() > kMaxPduSize) {
    return unexpected(ModbusError::invalid_frame("PDU length must be in 1..=253"));
  }
  // The length counts the unit identifier and the PDU: a 5-byte PDU gives length 6 and a 12-byte
  // ADU.
  std::size_t length = pdu.size() + 1;
  out.clear();
  out.reserve(pdu.size() + kMbapHeaderSize);
  out.push_back(static_cast<std::uint8_t>(transaction_id >> 8));
  out.push_back(static_cast<std::uint8_t>(transaction_id & 0xFF));
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.push_back(unit_id);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return {};
}

}  // namespace tarvo::modbus
