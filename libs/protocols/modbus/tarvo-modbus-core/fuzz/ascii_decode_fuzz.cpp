// Any characters a serial line delivers as one ASCII frame.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarvo/modbus/ascii.hpp"

using namespace tarvo::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> adu(data, size);
  auto frame = decode_ascii_adu(adu);
  if (!frame) {
    (void)frame.error().message();
    return 0;
  }
  if (frame->unit_id > kMaxSerialUnitId || frame->pdu.empty() || frame->pdu.size() > kMaxPduSize)
    std::abort();
  // The encoder writes the same frame, up to the case of the digits.
  auto again = encode_ascii_adu(frame->unit_id, frame->pdu);
  if (!again || again->size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    if (std::toupper(adu[i]) != (*again)[i]) std::abort();
  }
  (void)decode_request_pdu(frame->pdu);
  return 0;
}
