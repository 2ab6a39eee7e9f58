#include "tarvo/modbus/mbap.hpp"

namespace tarvo::modbus {

Result<std::size_t, ModbusError> check_mbap_header(std::span<const std::uint8_t> header) {
  if (header.size() < kMbapHeaderSize) {
    return unexpected(ModbusError::incomplete(kMbapHeaderSize, header.size()));
  }
  std::uint16_t protocol = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
  if (protocol != 0) {
    return unexpected(ModbusError::invalid_frame("MBAP protocol identifier must be zero"));
  }
  std::uint16_t length = static_cast<std::uint16_t>((header[4] << 8) | header[5]);
  if (length < 2 || length > 254) {
    return unexpected(ModbusError::invalid_frame("MBAP length must be in 2..=254"));
  }
  return static_cast<std::size_t>(length) + 6;
}

Result<MbapHeader, ModbusError> parse_mbap_header(std::span<const std::uint8_t> adu) {
  auto total = check_mbap_header(adu);
  if (!total) {
    return unexpected(total.error());
  }
  if (adu.size() != *total) {
    return unexpected(ModbusError::incomplete(*total, adu.size()));
  }
  MbapHeader header;
  header.transaction_id = static_cast<std::uint16_t>((adu[0] << 8) | adu[1]);
  header.unit_id = adu[6];
  header.pdu.assign(adu.begin() + kMbapHeaderSize, adu.end());
  return header;
}

Result<Bytes, ModbusError> encode_mbap_adu(std::uint16_t transaction_id, std::uint8_t unit_id,
                                           std::span<const std::uint8_t> pdu) {
  if (pdu.empty() || pdu.size() > 253) {
    return unexpected(ModbusError::invalid_frame("PDU length must be in 1..=253"));
  }
  std::size_t length = pdu.size() + 1;
  Bytes adu;
  adu.reserve(pdu.size() + kMbapHeaderSize);
  adu.push_back(static_cast<std::uint8_t>(transaction_id >> 8));
  adu.push_back(static_cast<std::uint8_t>(transaction_id & 0xFF));
  adu.push_back(0);
  adu.push_back(0);
  adu.push_back(static_cast<std::uint8_t>(length >> 8));
  adu.push_back(static_cast<std::uint8_t>(length & 0xFF));
  adu.push_back(unit_id);
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  return adu;
}

}  // namespace tarvo::modbus
