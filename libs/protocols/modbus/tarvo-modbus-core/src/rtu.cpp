/*
 * Frames a PDU as a Modbus RTU ADU (unit id, PDU, then the CRC-16 low byte first) and splits one
 * back into unit id and PDU. Decoding checks the length first, then the CRC over all but the last
 * two bytes, then the unit id, so a corrupted frame reports a checksum mismatch before any unit id
 * error.
 */
#include "tarvo/modbus/rtu.hpp"

#include "tarvo/modbus/crc.hpp"

namespace tarvo::modbus {

Result<Bytes, ModbusError> encode_rtu_adu(std::uint8_t unit_id, std::span<const std::uint8_t> pdu) {
  if (unit_id > kMaxSerialUnitId) {
    return unexpected(ModbusError::invalid_request("serial unit identifier must be in 0..=247"));
  }
  if (pdu.empty() || pdu.size() > kMaxPduSize) {
    return unexpected(ModbusError::invalid_frame("RTU PDU length must be in 1..=253"));
  }
  Bytes adu;
  // Unit id plus two CRC bytes, so a 5-byte PDU makes an 8-byte ADU.
  adu.reserve(pdu.size() + 3);
  adu.push_back(unit_id);
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  std::uint16_t crc = crc16(adu);
  adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  adu.push_back(static_cast<std::uint8_t>(crc >> 8));
  return adu;
}

Result<SerialFrame, ModbusError> decode_rtu_adu(std::span<const std::uint8_t> adu) {
  if (adu.size() < 4 || adu.size() > kRtuModeLimit) {
    return unexpected(ModbusError::invalid_frame("RTU ADU length must be in 4..=256"));
  }
  std::size_t body = adu.size() - 2;
  // The CRC arrives low byte first, so trailing bytes 0x12 0x34 read as 0x3412.
  std::uint16_t received = static_cast<std::uint16_t>(adu[body] | (adu[body + 1] << 8));
  if (crc16(adu.first(body)) != received) {
    return unexpected(ModbusError::checksum_mismatch());
  }
  if (adu[0] > kMaxSerialUnitId) {
    return unexpected(ModbusError::invalid_request("serial unit identifier must be in 0..=247"));
  }
  return SerialFrame{adu[0],
                     Bytes(adu.begin() + 1, adu.begin() + static_cast<std::ptrdiff_t>(body))};
}

}  // namespace tarvo::modbus
