// Any bytes a serial line delivers as one RTU frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarvo/modbus/rtu.hpp"

using namespace tarvo::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> adu(data, size);
  auto frame = decode_rtu_adu(adu);
  if (!frame) {
    (void)frame.error().message();
    return 0;
  }
  if (frame->unit_id > kMaxSerialUnitId || frame->pdu.empty()) std::abort();
  // A frame that decodes is exactly what the encoder writes for it.
  auto again = encode_rtu_adu(frame->unit_id, frame->pdu);
  if (!again || *again != Bytes(adu.begin(), adu.end())) std::abort();
  (void)decode_request_pdu(frame->pdu);
  return 0;
}
