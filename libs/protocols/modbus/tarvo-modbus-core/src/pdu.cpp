/*
 * Decodes request PDUs and encodes response PDUs through one table, kFunctions, which gives for
 * each request tag its function code and decoder. decode_request_pdu finds the row by the first
 * PDU byte through kRowOfCode and hands the whole PDU to its decoder; most decoders check sizes
 * and byte counts (InvalidFrame) before value limits (InvalidRequest). Encoding writes the
 * function code, taken from the row at the response's tag or from the exception, then visits the
 * response with ResponseBody to append the body. Nothing here keeps state between calls.
 */
#include "tarvo/modbus/pdu.hpp"

#include <fmt/format.h>

#include <array>

#include "tarvo/core/variant.hpp"

namespace tarvo::modbus {

namespace {

// ------------------------------------------------------------- byte helpers

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // No bounds check: the caller must have verified that offset + 1 is inside the span.
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

// Takes a size_t and keeps only its low 8 bits, so a count above 255 is cut, as the encoder's
// contract allows.
void put_u8(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// High byte first. Written in place: a read of 125 registers is answered by
// the ten thousand a second.
void put_registers(Bytes& out, const std::vector<std::uint16_t>& registers) {
  // Resizes once and writes through a pointer, avoiding a capacity check per byte; 0x1234, 0x00FF
  // become 12 34 00 FF.
  const std::size_t start = out.size();
  out.resize(start + 2 * registers.size());
  std::uint8_t* p = out.data() + start;
  for (std::uint16_t r : registers) {
    *p++ = static_cast<std::uint8_t>(r >> 8);
    *p++ = static_cast<std::uint8_t>(r & 0xFF);
  }
}

// Bit i goes to bit (i mod 8) of byte (i div 8); unused high bits stay 0.
Bytes pack_bits(const std::vector<bool>& bits) {
  // One byte per started group of eight: 10 bits give 2 bytes, and bit 9 lands in bit 1 of byte 1.
  Bytes packed((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1u << (i % 8)));
  }
  return packed;
}

// ------------------------------------------------------------------- decoder

using Req = ModbusRequest;
using Resp = ModbusResponse;
using Pdu = std::span<const std::uint8_t>;
using Decoded = Result<ModbusRequest, ModbusError>;

tl::unexpected<ModbusError> frame_error(std::string_view text) {
  return tl::unexpected(ModbusError::invalid_frame(text));
}

tl::unexpected<ModbusError> request_error(std::string_view text) {
  return tl::unexpected(ModbusError::invalid_request(text));
}

// The last point of a range may be 0xFFFF, no further.
bool range_fits(std::uint16_t address, std::size_t quantity) {
  // The sum is computed in size_t, so it does not wrap: address 0xFFFF with quantity 1 reaches
  // exactly 0x10000 and fits, quantity 2 does not.
  return address + quantity <= 0x10000;
}

// Function codes 1-4: `quantity` points from `address`, 1..=max of them.
template <class Request>
Decoded decode_read(Pdu pdu, std::uint16_t max, std::string_view label) {
  // Function code, 2-byte address and 2-byte quantity.
  if (pdu.size() != 5) return frame_error("read request must be 5 bytes");
  const std::uint16_t address = be16(pdu, 1);
  const std::uint16_t quantity = be16(pdu, 3);
  // The label is the whole error text for a quantity of 0 or above the kind's limit.
  if (quantity < 1 || quantity > max) return request_error(label);
  if (!range_fits(address, quantity)) return request_error("address range exceeds 0xFFFF");
  return Request{address, quantity};
}

// Bit reads allow up to 2000 points, register reads up to 125.
Decoded decode_read_coils(Pdu pdu) { return decode_read<Req::ReadCoils>(pdu, 2000, "read coil"); }

Decoded decode_read_discrete_inputs(Pdu pdu) {
  return decode_read<Req::ReadDiscreteInputs>(pdu, 2000, "read discrete input");
}

Decoded decode_read_holding_registers(Pdu pdu) {
  return decode_read<Req::ReadHoldingRegisters>(pdu, 125, "read holding register");
}

Decoded decode_read_input_registers(Pdu pdu) {
  return decode_read<Req::ReadInputRegisters>(pdu, 125, "read input register");
}

tl::unexpected<ModbusError> single_write_size_error() {
  return frame_error("single write request must be 5 bytes");
}

Decoded decode_write_single_coil(Pdu pdu) {
  if (pdu.size() != 5) return single_write_size_error();
  const std::uint16_t value = be16(pdu, 3);
  // Only the two encoded coil states are accepted; any other word is refused rather than read as
  // on.
  if (value != 0xFF00 && value != 0x0000)
    return request_error("single coil value must be 0x0000 or 0xFF00");
  // The echo in WriteSingleCoil encodes true back as 0xFF00.
  return Req::WriteSingleCoil{be16(pdu, 1), value == 0xFF00};
}

Decoded decode_write_single_register(Pdu pdu) {
  if (pdu.size() != 5) return single_write_size_error();
  return Req::WriteSingleRegister{be16(pdu, 1), be16(pdu, 3)};
}

// The diagnostic and extended requests (7, 8, 11, 12, 17, 24, 43) share one
// refusal.
tl::unexpected<ModbusError> diagnostic_error() {
  return frame_error("invalid diagnostic or extended request");
}

// Function codes 7, 11, 12 and 17: the function code alone.
template <class Request>
Decoded decode_bare(Pdu pdu) {
  // Anything after the function code is refused for these bare requests.
  if (pdu.size() != 1) return diagnostic_error();
  return Request{};
}

Decoded decode_diagnostics(Pdu pdu) {
  // Function code, sub-function word and data word.
  if (pdu.size() != 5) return diagnostic_error();
  return Req::Diagnostics{be16(pdu, 1), be16(pdu, 3)};
}

Decoded decode_read_fifo_queue(Pdu pdu) {
  // Function code and the 2-byte FIFO pointer address.
  if (pdu.size() != 3) return diagnostic_error();
  return Req::ReadFifoQueue{be16(pdu, 1)};
}

// MEI type 14 with a read code of 1..=4.
Decoded decode_read_device_identification(Pdu pdu) {
  // Byte 1 is the MEI type and must be 0x0E, byte 2 the read code; the object id in byte 3 is
  // passed on unchecked.
  if (pdu.size() != 4 || pdu[1] != 0x0E || pdu[2] < 1 || pdu[2] > 4) return diagnostic_error();
  return Req::ReadDeviceIdentification{pdu[2], pdu[3]};
}

Decoded decode_mask_write(Pdu pdu) {
  if (pdu.size() != 7) return frame_error("mask write request must be 7 bytes");
  return Req::MaskWriteRegister{be16(pdu, 1), be16(pdu, 3), be16(pdu, 5)};
}

Decoded decode_write_multiple_coils(Pdu pdu) {
  if (pdu.size() < 7) return frame_error("multiple coil request too short");
  const std::uint16_t address = be16(pdu, 1);
  const std::uint16_t quantity = be16(pdu, 3);
  const std::size_t byte_count = pdu[5];
  // The byte count must cover the coils exactly and be the rest of the PDU: 10 coils need byte
  // count 2 and an 8-byte PDU.
  if (byte_count != (quantity + 7u) / 8 || pdu.size() != 6 + byte_count) {
    return frame_error("invalid multiple coil byte count");
  }
  std::vector<bool> values(quantity);
  // Unpacks in the order pack_bits writes: the low bit of each byte first.
  for (std::size_t i = 0; i < quantity; ++i) values[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
  // The coil limit, 1968, is checked after the byte-count checks, so a wrong byte count reports
  // InvalidFrame first.
  if (quantity < 1 || quantity > 1968) return request_error("write coil");
  if (!range_fits(address, quantity)) return request_error("address range exceeds 0xFFFF");
  return Req::WriteMultipleCoils{address, std::move(values)};
}

// Reads `count` big-endian words from `offset`; the caller must have checked that offset + 2 *
// count fits the span.
std::vector<std::uint16_t> read_registers(Pdu pdu, std::size_t offset, std::size_t count) {
  std::vector<std::uint16_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = be16(pdu, offset + 2 * i);
  return values;
}

Decoded decode_write_multiple_registers(Pdu pdu) {
  if (pdu.size() < 8) return frame_error("multiple register request too short");
  const std::uint16_t address = be16(pdu, 1);
  const std::uint16_t quantity = be16(pdu, 3);
  const std::size_t byte_count = pdu[5];
  // The byte count is one byte, so the frame check alone lets quantities up to 127 through; the
  // 123 limit follows.
  if (byte_count != 2u * quantity || pdu.size() != 6 + 2u * quantity) {
    return frame_error("invalid multiple register byte count");
  }
  if (quantity < 1 || quantity > 123) return request_error("write register");
  if (!range_fits(address, quantity)) return request_error("address range exceeds 0xFFFF");
  // The registers start after function code, address, quantity and byte count, at offset 6.
  return Req::WriteMultipleRegisters{address, read_registers(pdu, 6, quantity)};
}

Decoded decode_read_write(Pdu pdu) {
  if (pdu.size() < 12) return frame_error("read/write request too short");
  const std::uint16_t read_address = be16(pdu, 1);
  const std::uint16_t read_quantity = be16(pdu, 3);
  const std::uint16_t write_address = be16(pdu, 5);
  const std::uint16_t write_quantity = be16(pdu, 7);
  const std::size_t byte_count = pdu[9];
  // The write block sits after ten header bytes: a write quantity of 2 needs byte count 4 and a
  // 14-byte PDU.
  if (byte_count != 2u * write_quantity || pdu.size() != 10 + 2u * write_quantity) {
    return frame_error("invalid read/write byte count");
  }
  if (read_quantity < 1 || read_quantity > 125) return request_error("read/write read");
  if (!range_fits(read_address, read_quantity))
    return request_error("address range exceeds 0xFFFF");
  // The read part is checked first, so a request bad in both reports the read side.
  if (write_quantity < 1 || write_quantity > 121) return request_error("read/write write");
  if (!range_fits(write_address, write_quantity))
    return request_error("address range exceeds 0xFFFF");
  return Req::ReadWriteMultipleRegisters{read_address, read_quantity, write_address,
                                         read_registers(pdu, 10, write_quantity)};
}

// Shared by both file-record directions: record 9999 is the last one.
std::optional<std::string_view> file_range_error(std::uint16_t file_number,
                                                 std::uint16_t record_number, std::size_t length) {
  // File 0, a record past 9999 or a zero length are refused outright.
  if (record_number > 9999 || file_number == 0 || length == 0) return "invalid file record range";
  // Record 9990 with length 10 ends at record 9999 and passes; length 11 does not.
  if (record_number + length > 10000) return "file record range exceeds record 9999";
  return std::nullopt;
}

Decoded decode_read_file_record(Pdu pdu) {
  const std::size_t n = pdu.size();
  const std::size_t byte_count = n >= 2 ? pdu[1] : 0;
  // Each sub-request is 7 bytes (reference type, file, record, length), so the byte count is a
  // multiple of 7 in 7..=245 and equals the rest of the PDU.
  if (n < 9 || byte_count < 7 || byte_count > 245 || byte_count % 7 != 0 || n != byte_count + 2) {
    return frame_error("invalid read file record byte count");
  }
  std::vector<FileRecordRequest> subs;
  for (std::size_t offset = 2; offset + 7 <= n; offset += 7) {
    // Reference type 6 is the only one accepted, in both file-record directions.
    if (pdu[offset] != 6) return frame_error("file record reference type must be 0x06");
    FileRecordRequest sub{be16(pdu, offset + 1), be16(pdu, offset + 3), be16(pdu, offset + 5)};
    if (auto e = file_range_error(sub.file_number, sub.record_number, sub.record_length)) {
      return request_error(*e);
    }
    subs.push_back(sub);
  }
  if (subs.empty() || subs.size() > 35)
    return request_error("read file request data must be in 7..=245 bytes");
  std::size_t answer = 0;
  // Each record answers with its own length byte, a reference type byte and 2 bytes per register:
  // lengths 10 and 20 need 22 + 42 = 64 bytes.
  for (const auto& s : subs) answer += 2u * s.record_length + 2;
  if (answer > 245) return request_error("read file response exceeds 245 data bytes");
  return Req::ReadFileRecord{std::move(subs)};
}

Decoded decode_write_file_record(Pdu pdu) {
  const std::size_t n = pdu.size();
  const std::size_t byte_count = n >= 2 ? pdu[1] : 0;
  // The shortest body is one sub-request header of 7 bytes with one register, hence 9; the byte
  // count must equal the rest of the PDU.
  if (n < 11 || byte_count < 9 || byte_count > 251 || n != byte_count + 2) {
    return frame_error("invalid write file record byte count");
  }
  std::vector<FileRecordWrite> subs;
  std::size_t offset = 2;
  // Sub-requests have variable length, so the loop walks them by offset until the data is used up.
  while (offset < n) {
    if (n - offset < 7 || pdu[offset] != 6) return frame_error("invalid write file sub-request");
    const std::uint16_t file_number = be16(pdu, offset + 1);
    const std::uint16_t record_number = be16(pdu, offset + 3);
    const std::size_t length = be16(pdu, offset + 5);
    offset += 7;
    // Compares against the bytes left, so a length larger than the data never reads past the PDU.
    if (n - offset < 2 * length) return frame_error("truncated write file record data");
    if (auto e = file_range_error(file_number, record_number, length)) return request_error(*e);
    subs.push_back(
        FileRecordWrite{file_number, record_number, read_registers(pdu, offset, length)});
    offset += 2 * length;
  }
  // The invariants of the whole request.
  if (subs.empty()) return request_error("write file request cannot be empty");
  std::size_t total = 0;
  for (const auto& s : subs) {
    if (s.data.size() > 65535) return request_error("file record is too long");
    if (auto e = file_range_error(s.file_number, s.record_number, s.data.size()))
      return request_error(*e);
    // Each sub-request takes its 7 header bytes plus 2 per register, as the byte count does.
    total += 2 * s.data.size() + 7;
  }
  if (total > 251) return request_error("write file request exceeds 251 data bytes");
  return Req::WriteFileRecord{std::move(subs)};
}

// ---------------------------------------------------------- function codes

// One row per request kind: the kind's request and response (their tag), its
// function code and the decoder of its PDU.
struct FunctionRow {
  // The alternative index of the row's request kind in ModbusRequest::Variant.
  std::size_t request_tag;
  // The alternative index of the answering kind in ModbusResponse::Variant.
  std::size_t response_tag;
  // The function code byte on the wire.
  std::uint8_t code;
  // The decoder given the whole PDU, function code included, which is why decoders read fields
  // from offset 1.
  Decoded (*decode)(Pdu pdu);
};

template <class Request, class Response>
constexpr FunctionRow row(std::uint8_t code, Decoded (*decode)(Pdu)) {
  // The tags come from the types, not from the row's position, so a row placed out of order fails
  // rows_in_tag_order when compiled.
  return {core::alternative_index<Request, Req::Variant>,
          core::alternative_index<Response, Resp::Variant>, code, decode};
}

// The one table of the supported function codes, in tag order.
constexpr std::array<FunctionRow, kRequestKindCount> kFunctions{{
    row<Req::ReadCoils, Resp::ReadCoils>(1, decode_read_coils),
    row<Req::ReadDiscreteInputs, Resp::ReadDiscreteInputs>(2, decode_read_discrete_inputs),
    row<Req::ReadHoldingRegisters, Resp::ReadHoldingRegisters>(3, decode_read_holding_registers),
    row<Req::ReadInputRegisters, Resp::ReadInputRegisters>(4, decode_read_input_registers),
    row<Req::WriteSingleCoil, Resp::WriteSingleCoil>(5, decode_write_single_coil),
    row<Req::WriteSingleRegister, Resp::WriteSingleRegister>(6, decode_write_single_register),
    row<Req::WriteMultipleCoils, Resp::WriteMultipleCoils>(15, decode_write_multiple_coils),
    row<Req::WriteMultipleRegisters, Resp::WriteMultipleRegisters>(16,
                                                                   decode_write_multiple_registers),
    row<Req::MaskWriteRegister, Resp::MaskWriteRegister>(22, decode_mask_write),
    row<Req::ReadWriteMultipleRegisters, Resp::ReadWriteMultipleRegisters>(23, decode_read_write),
    row<Req::ReadExceptionStatus, Resp::ReadExceptionStatus>(7,
                                                             decode_bare<Req::ReadExceptionStatus>),
    row<Req::Diagnostics, Resp::Diagnostics>(8, decode_diagnostics),
    row<Req::GetCommEventCounter, Resp::GetCommEventCounter>(11,
                                                             decode_bare<Req::GetCommEventCounter>),
    row<Req::GetCommEventLog, Resp::GetCommEventLog>(12, decode_bare<Req::GetCommEventLog>),
    row<Req::ReportServerId, Resp::ReportServerId>(17, decode_bare<Req::ReportServerId>),
    row<Req::ReadFifoQueue, Resp::ReadFifoQueue>(24, decode_read_fifo_queue),
    row<Req::ReadDeviceIdentification, Resp::ReadDeviceIdentification>(
        43, decode_read_device_identification),
    row<Req::ReadFileRecord, Resp::ReadFileRecord>(20, decode_read_file_record),
    row<Req::WriteFileRecord, Resp::WriteFileRecord>(21, decode_write_file_record),
}};

// Each row stands at the tag of its request and of its response, and no
// code has two rows.
constexpr bool rows_in_tag_order() {
  // This lets ModbusRequest::function_code and the encoder index kFunctions directly by tag.
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    if (kFunctions[i].request_tag != i || kFunctions[i].response_tag != i) return false;
  }
  return true;
}
constexpr bool codes_unique() {
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    for (std::size_t j = i + 1; j < kFunctions.size(); ++j) {
      // A duplicate code would make one row overwrite the other in kRowOfCode.
      if (kFunctions[i].code == kFunctions[j].code) return false;
    }
  }
  return true;
}
static_assert(rows_in_tag_order());
static_assert(codes_unique());

// The row of each byte that is a supported function code, by the byte.
constexpr auto kRowOfCode = [] {
  // 256 entries so that any first byte indexes it; unsupported codes stay null.
  std::array<const FunctionRow*, 256> rows{};
  for (const FunctionRow& r : kFunctions) rows[r.code] = &r;
  return rows;
}();

// ------------------------------------------------------------------- encoder

// Everything after the function code, which the response kind gives; the
// exception response writes its own.
struct ResponseBody {
  // Bytes are appended after the function code that encode_response_pdu_into has already written.
  Bytes& out;

  void bits(const std::vector<bool>& values) {
    const Bytes packed = pack_bits(values);
    // The byte count is the packed size: 10 coils give 2.
    put_u8(out, packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
  }
  void registers(const std::vector<std::uint16_t>& values) {
    // Two bytes per register: 125 registers give byte count 250.
    put_u8(out, 2 * values.size());
    put_registers(out, values);
  }
  void words(std::size_t a, std::size_t b) {
    put_u16(out, a);
    put_u16(out, b);
  }
  void operator()(const Resp::ReadCoils& r) { bits(r.values); }
  void operator()(const Resp::ReadDiscreteInputs& r) { bits(r.values); }
  void operator()(const Resp::ReadHoldingRegisters& r) { registers(r.values); }
  void operator()(const Resp::ReadInputRegisters& r) { registers(r.values); }
  // The coil state is echoed in the request's word form, 0xFF00 or 0x0000.
  void operator()(const Resp::WriteSingleCoil& r) { words(r.address, r.value ? 0xFF00 : 0x0000); }
  void operator()(const Resp::WriteSingleRegister& r) { words(r.address, r.value); }
  void operator()(const Resp::WriteMultipleCoils& r) { words(r.address, r.quantity); }
  void operator()(const Resp::WriteMultipleRegisters& r) { words(r.address, r.quantity); }
  void operator()(const Resp::MaskWriteRegister& r) {
    words(r.address, r.and_mask);
    // Address, AND mask, OR mask: the request's three words echoed.
    put_u16(out, r.or_mask);
  }
  void operator()(const Resp::ReadWriteMultipleRegisters& r) { registers(r.values); }
  void operator()(const Resp::ReadExceptionStatus& r) { put_u8(out, r.status); }
  void operator()(const Resp::Diagnostics& r) { words(r.sub_function, r.data); }
  void operator()(const Resp::GetCommEventCounter& r) { words(r.status, r.event_count); }
  void operator()(const Resp::GetCommEventLog& r) {
    // The byte count covers the three 2-byte words (6 bytes) and the event bytes.
    put_u8(out, r.events.size() + 6);
    put_u16(out, r.status);
    put_u16(out, r.event_count);
    put_u16(out, r.message_count);
    out.insert(out.end(), r.events.begin(), r.events.end());
  }
  void operator()(const Resp::ReportServerId& r) {
    put_u8(out, r.data.size());
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  void operator()(const Resp::ReadFifoQueue& r) {
    // The byte count covers the FIFO count word and 2 bytes per value: 3 values give 8, then the
    // count 3.
    words(2 * r.values.size() + 2, r.values.size());
    put_registers(out, r.values);
  }
  void operator()(const Resp::ReadDeviceIdentification& r) {
    // MEI type 0x0E, read code, conformity level, more-follows as 0xFF or 0x00, next object id.
    out.insert(out.end(),
               {0x0E, r.read_code, r.conformity_level,
                static_cast<std::uint8_t>(r.more_follows ? 0xFF : 0x00), r.next_object_id});
    // The object count, then for each object its id, its value's length and the value.
    put_u8(out, r.objects.size());
    for (const auto& o : r.objects) {
      put_u8(out, o.object_id);
      put_u8(out, o.value.size());
      out.insert(out.end(), o.value.begin(), o.value.end());
    }
  }
  void operator()(const Resp::ReadFileRecord& r) {
    std::size_t byte_count = 0;
    // Each record takes its length byte, its reference type and 2 bytes per register; its own
    // length byte counts only the last two, hence 2 * size + 1.
    for (const auto& rec : r.records) byte_count += 2 * rec.size() + 2;
    put_u8(out, byte_count);
    for (const auto& rec : r.records) {
      put_u8(out, 2 * rec.size() + 1);
      put_u8(out, 6);
      put_registers(out, rec);
    }
  }
  void operator()(const Resp::WriteFileRecord& r) {
    std::size_t byte_count = 0;
    // Echoes the request layout: 7 header bytes per sub-request plus 2 per register.
    for (const auto& s : r.sub_requests) byte_count += 2 * s.data.size() + 7;
    put_u8(out, byte_count);
    for (const auto& s : r.sub_requests) {
      put_u8(out, 6);
      put_u16(out, s.file_number);
      put_u16(out, s.record_number);
      put_u16(out, s.data.size());
      put_registers(out, s.data);
    }
  }
  // Only the code: the function code with its 0x80 bit is written by encode_response_pdu_into.
  void operator()(const Resp::Exception& r) { put_u8(out, exception_code_value(r.code)); }
};

}  // namespace

// ---------------------------------------------------------------- exceptions

std::string_view exception_code_name(ExceptionCode code) {
  // Covers all nine enumerators; a value outside them falls through to the line after the switch.
  switch (code) {
    case ExceptionCode::IllegalFunction:
      return "IllegalFunction";
    case ExceptionCode::IllegalDataAddress:
      return "IllegalDataAddress";
    case ExceptionCode::IllegalDataValue:
      return "IllegalDataValue";
    case ExceptionCode::ServerDeviceFailure:
      return "ServerDeviceFailure";
    case ExceptionCode::Acknowledge:
      return "Acknowledge";
    case ExceptionCode::ServerDeviceBusy:
      return "ServerDeviceBusy";
    case ExceptionCode::MemoryParityError:
      return "MemoryParityError";
    case ExceptionCode::GatewayPathUnavailable:
      return "GatewayPathUnavailable";
    case ExceptionCode::GatewayTargetFailedToRespond:
      return "GatewayTargetFailedToRespond";
  }
  return "ServerDeviceFailure";
}

// -------------------------------------------------------------------- errors

std::string ModbusError::message() const {
  // One lambda per kind, so every kind gives exactly one message.
  return std::visit(
      core::Overloaded{
          [](const Incomplete& e) {
            return fmt::format("incomplete Modbus frame: needed {} bytes, got {}", e.needed, e.got);
          },
          [](const InvalidFrame& e) { return fmt::format("invalid Modbus frame: {}", e.text); },
          [](const ChecksumMismatch&) { return std::string("Modbus frame checksum mismatch"); },
          [](const UnsupportedFunction& e) {
            return fmt::format("unsupported Modbus function 0x{:02X}", e.function_code);
          },
          [](const InvalidRequest& e) { return fmt::format("invalid Modbus request: {}", e.text); },
          [](const Exception& e) {
            return fmt::format("Modbus exception response: {}", exception_code_name(e.code));
          },
          [](const TransactionMismatch& e) {
            return fmt::format("transaction mismatch: expected {}, received {}", e.expected,
                               e.received);
          },
          [](const UnitMismatch& e) {
            return fmt::format("unit mismatch: expected {}, received {}", e.expected, e.received);
          },
      },
      value);
}

// ------------------------------------------------------------------ requests

std::uint8_t ModbusRequest::function_code() const { return kFunctions[value.index()].code; }

// ------------------------------------------------------------------- codec

Result<ModbusRequest, ModbusError> decode_request_pdu(std::span<const std::uint8_t> pdu) {
  // Checked before pdu[0] is read.
  if (pdu.empty()) return frame_error("empty PDU");
  const FunctionRow* row = kRowOfCode[pdu[0]];
  // A byte with no row is reported with the byte itself.
  if (row == nullptr) return tl::unexpected(ModbusError::unsupported_function(pdu[0]));
  // The decoder sees the function code too and checks the whole PDU's size.
  return row->decode(pdu);
}

// Builds a fresh buffer; the serving path can use encode_response_pdu_into to reuse one.
Bytes encode_response_pdu(const ModbusResponse& response) {
  Bytes out;
  encode_response_pdu_into(response, out);
  return out;
}

void encode_response_pdu_into(const ModbusResponse& response, Bytes& out) {
  out.clear();
  // Room for the largest PDU: one allocation per reply on the serving path.
  out.reserve(kMaxPduSize);
  // The exception response sets the high bit on the request's code: 3 becomes 0x83.
  if (const auto* exception = std::get_if<Resp::Exception>(&response.value)) {
    put_u8(out, exception->function_code | 0x80);
  } else {
    // The tag indexes kFunctions because rows stand at their response tag; the exception tag, one
    // past the table, is handled above.
    put_u8(out, kFunctions[response.tag()].code);
  }
  // The visitor appends the body for whichever kind the response holds.
  std::visit(ResponseBody{out}, response.value);
}

}  // namespace tarvo::modbus
