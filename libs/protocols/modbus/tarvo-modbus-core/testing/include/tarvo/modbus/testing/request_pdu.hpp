#pragma once
// The client's side of the PDU codec, which the servers never need: requests
// encoded in the layout the decoder reads, for tests and fuzz targets that
// send requests or check the decoder's round trip.

#include <cstdint>
#include <span>

#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus::testing {

// Encodes any request in the layout the decoder reads, so that
// decode_request_pdu(encode_request_pdu(r)) == r for every request the
// decoder can produce.
Bytes encode_request_pdu(const ModbusRequest& request);

// fc, address, quantity, the payload's length (low 8 bits), the payload.
// The caller packs the payload (coils bit 0 first, registers big-endian).
Bytes encode_write_multiple_request(std::uint8_t function_code, std::uint16_t address,
                                    std::uint16_t quantity, std::span<const std::uint8_t> payload);

// The function-code-21 PDU; the response echoes the request, so the same
// bytes serve as the request.
Bytes encode_write_file_record_response(std::span<const FileRecordWrite> sub_requests);

}  // namespace tarvo::modbus::testing
