/*
 * Encodes each request variant into the PDU bytes the decoder reads. encode_request_pdu writes the
 * function code, then visits the request's variant with RequestBody, which appends the body for
 * that kind. Sixteen-bit fields go out big-endian through put_u16, and byte counts go through
 * put_u8, which keeps only the low 8 bits. Write-file-record requests reuse the response encoder,
 * since that response echoes the request.
 */
#include "tarvo/modbus/testing/request_pdu.hpp"

#include <variant>
#include <vector>

namespace tarvo::modbus::testing {

namespace {

// Keeps only the low 8 bits, so a count of 256 writes 0.
void put_u8(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// High byte first: 0x1234 gives 12 34, and bits above 16 are dropped.
void put_u16(Bytes& out, std::size_t value) {
  put_u8(out, value >> 8);
  put_u8(out, value);
}

void put_registers(Bytes& out, const std::vector<std::uint16_t>& registers) {
  for (std::uint16_t r : registers) put_u16(out, r);
}

// Everything after the function code, which the request kind gives.
struct RequestBody {
  Bytes& out;

  void address_quantity(std::uint16_t address, std::size_t quantity) {
    put_u16(out, address);
    put_u16(out, quantity);
  }
  void operator()(const ModbusRequest::ReadCoils& r) { address_quantity(r.address, r.quantity); }
  void operator()(const ModbusRequest::ReadDiscreteInputs& r) {
    address_quantity(r.address, r.quantity);
  }
  void operator()(const ModbusRequest::ReadHoldingRegisters& r) {
    address_quantity(r.address, r.quantity);
  }
  void operator()(const ModbusRequest::ReadInputRegisters& r) {
    address_quantity(r.address, r.quantity);
  }
  void operator()(const ModbusRequest::WriteSingleCoil& r) {
    // A coil value sits where a quantity would: 0xFF00 for on, 0x0000 for off.
    address_quantity(r.address, r.value ? 0xFF00 : 0x0000);
  }
  void operator()(const ModbusRequest::WriteSingleRegister& r) {
    address_quantity(r.address, r.value);
  }
  void operator()(const ModbusRequest::WriteMultipleCoils& r) {
    // Bit i goes to bit (i mod 8) of byte (i div 8); unused high bits stay 0.
    Bytes packed((r.values.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      if (r.values[i]) packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1u << (i % 8)));
    }
    // The quantity is the coil count, not the byte count: 10 coils give quantity 10 and byte count
    // 2.
    address_quantity(r.address, r.values.size());
    put_u8(out, packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
  }
  void operator()(const ModbusRequest::WriteMultipleRegisters& r) {
    address_quantity(r.address, r.values.size());
    // Two bytes per register, so 3 registers give byte count 6.
    put_u8(out, 2 * r.values.size());
    put_registers(out, r.values);
  }
  void operator()(const ModbusRequest::MaskWriteRegister& r) {
    address_quantity(r.address, r.and_mask);
    put_u16(out, r.or_mask);
  }
  void operator()(const ModbusRequest::ReadWriteMultipleRegisters& r) {
    address_quantity(r.read_address, r.read_quantity);
    // The read block comes first, then the write block with its count and values.
    address_quantity(r.write_address, r.values.size());
    put_u8(out, 2 * r.values.size());
    put_registers(out, r.values);
  }
  void operator()(const ModbusRequest::ReadExceptionStatus&) {}
  // Sub-function and data each fill one 16-bit slot of the address and quantity layout.
  void operator()(const ModbusRequest::Diagnostics& r) { address_quantity(r.sub_function, r.data); }
  void operator()(const ModbusRequest::GetCommEventCounter&) {}
  void operator()(const ModbusRequest::GetCommEventLog&) {}
  void operator()(const ModbusRequest::ReportServerId&) {}
  void operator()(const ModbusRequest::ReadFifoQueue& r) { put_u16(out, r.pointer_address); }
  void operator()(const ModbusRequest::ReadDeviceIdentification& r) {
    // 0x0E is the MEI type that precedes the read code and object id.
    out.insert(out.end(), {0x0E, r.read_code, r.object_id});
  }
  void operator()(const ModbusRequest::ReadFileRecord& r) {
    // Each sub-request takes 7 bytes: reference type 6 and three 16-bit fields. Two sub-requests
    // give byte count 14.
    put_u8(out, 7 * r.sub_requests.size());
    for (const auto& s : r.sub_requests) {
      put_u8(out, 6);
      put_u16(out, s.file_number);
      put_u16(out, s.record_number);
      put_u16(out, s.record_length);
    }
  }
  void operator()(const ModbusRequest::WriteFileRecord& r) {
    const Bytes echoed = encode_write_file_record_response(r.sub_requests);
    // Skips the echoed PDU's first byte, its function code, which out already holds.
    out.insert(out.end(), echoed.begin() + 1, echoed.end());
  }
};

}  // namespace

Bytes encode_request_pdu(const ModbusRequest& request) {
  Bytes out{request.function_code()};
  std::visit(RequestBody{out}, request.value);
  return out;
}

Bytes encode_write_multiple_request(std::uint8_t function_code, std::uint16_t address,
                                    std::uint16_t quantity, std::span<const std::uint8_t> payload) {
  Bytes out;
  put_u8(out, function_code);
  put_u16(out, address);
  put_u16(out, quantity);
  put_u8(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_write_file_record_response(std::span<const FileRecordWrite> sub_requests) {
  return encode_response_pdu(ModbusResponse::WriteFileRecord{
      std::vector<FileRecordWrite>(sub_requests.begin(), sub_requests.end())});
}

}  // namespace tarvo::modbus::testing
