/*
 * Builds and parses Modbus ASCII frames: a ':' then every byte of unit identifier, PDU and LRC as
 * two hex digits, then CR LF. Encoding checks the unit and the PDU size, appends lrc() of unit and
 * PDU, and writes uppercase digits. Decoding undoes this in reverse, accepting either case of hex
 * digit, and checks the sum before the unit.
 */
#include "tarvo/modbus/ascii.hpp"

#include "tarvo/modbus/crc.hpp"

namespace tarvo::modbus {
namespace {

// Indexed by one nibble, 0..=15, so both lookups below stay in range.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Gives -1 for any byte that is not a hex digit, which the decoder turns into an InvalidFrame.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<Bytes, ModbusError> encode_ascii_adu(std::uint8_t unit_id,
                                            std::span<const std::uint8_t> pdu) {
  if (unit_id > kMaxSerialUnitId) {
    return unexpected(ModbusError::invalid_request("serial unit identifier must be in 0..=247"));
  }
  if (pdu.empty() || pdu.size() > kMaxPduSize) {
    return unexpected(ModbusError::invalid_frame("ASCII PDU length must be in 1..=253"));
  }
  Bytes content;
  // One byte for the unit identifier and one for the LRC around the PDU.
  content.reserve(pdu.size() + 2);
  content.push_back(unit_id);
  content.insert(content.end(), pdu.begin(), pdu.end());
  content.push_back(lrc(content));

  Bytes adu;
  // Two characters per binary byte, plus ':' and CR LF.
  adu.reserve(2 * content.size() + 3);
  adu.push_back(':');
  for (std::uint8_t b : content) {
    adu.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    adu.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
  }
  adu.push_back('\r');
  adu.push_back('\n');
  return adu;
}

Result<SerialFrame, ModbusError> decode_ascii_adu(std::span<const std::uint8_t> adu) {
  std::size_t n = adu.size();
  // Nine characters is the shortest frame: ':', six digits (unit, one PDU byte, LRC) and CR LF.
  if (n <= 8 || adu[0] != ':' || adu[n - 2] != '\r' || adu[n - 1] != '\n') {
    return unexpected(ModbusError::invalid_frame("ASCII ADU must use ':' and CRLF framing"));
  }
  // Only the characters between ':' and CR LF are digits; an odd count cannot pair into bytes.
  std::size_t digits = n - 3;
  if (digits % 2 != 0) {
    return unexpected(ModbusError::invalid_frame("ASCII ADU contains an odd number of hex digits"));
  }
  Bytes content;
  content.reserve(digits / 2);
  for (std::size_t i = 1; i < n - 2; i += 2) {
    int high = hex_value(adu[i]);
    int low = hex_value(adu[i + 1]);
    if (high < 0 || low < 0) {
      return unexpected(ModbusError::invalid_frame("ASCII ADU contains a non-hex character"));
    }
    content.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  // Three bytes at least (unit, function code, LRC) and at most 255, the unit, the largest PDU and
  // the LRC.
  if (content.size() < 3 || content.size() > 255) {
    return unexpected(ModbusError::invalid_frame("ASCII binary payload length is invalid"));
  }
  // lrc() is the negated sum, so unit, PDU and LRC together sum to zero modulo 256 when intact.
  std::uint8_t sum = 0;
  for (std::uint8_t b : content) {
    sum = static_cast<std::uint8_t>(sum + b);
  }
  if (sum != 0) {
    return unexpected(ModbusError::checksum_mismatch());
  }
  if (content[0] > kMaxSerialUnitId) {
    return unexpected(ModbusError::invalid_request("serial unit identifier must be in 0..=247"));
  }
  // Drops the unit identifier in front and the LRC at the end.
  return SerialFrame{content[0], Bytes(content.begin() + 1, content.end() - 1)};
}

}  // namespace tarvo::modbus
