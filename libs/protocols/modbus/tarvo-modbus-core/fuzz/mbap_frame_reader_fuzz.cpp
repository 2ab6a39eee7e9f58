// Cuts a TCP byte stream into ADUs the way the server's frame reader does (7
// header bytes, the header checks, then exactly the announced remainder) and
// decodes each request, so every frame a client can send meets this code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarvo/modbus/mbap.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/modbus/testing/mbap_adu.hpp"
#include "tarvo/modbus/testing/request_pdu.hpp"

using namespace tarvo::modbus;
using tarvo::modbus::testing::encode_request_pdu;
using tarvo::modbus::testing::parse_mbap_adu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  while (stream.size() >= kMbapHeaderSize) {
    auto total = check_mbap_header(stream.first(kMbapHeaderSize));
    if (!total) {
      (void)total.error().message();
      return 0;  // the server closes the connection here
    }
    if (*total < 8 || *total > kMaxMbapAduSize) std::abort();
    if (stream.size() < *total) return 0;  // the peer stopped inside a frame
    auto frame = parse_mbap_adu(stream.first(*total));
    if (!frame || frame->pdu.empty() || frame->pdu.size() > kMaxPduSize) std::abort();
    auto request = decode_request_pdu(frame->pdu);
    if (request) {
      // Every decoded request must survive a round trip through the encoder.
      Bytes again = encode_request_pdu(*request);
      auto back = decode_request_pdu(again);
      if (!back || !(*back == *request)) std::abort();
    } else {
      (void)request.error().message();
    }
    stream = stream.subspan(*total);
  }
  return 0;
}
