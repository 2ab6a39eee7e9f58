// Outside input end to end: bytes through the request decoder, the store's
// dispatch and the response encoder. The input is a run of PDUs, each
// prefixed by its length byte, served one after the other by one store so
// that writes can meet later reads. A decoded request must also survive the
// request encoder unchanged, and no reply may exceed a PDU's 253 bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tarvo/modbus/store.hpp"
#include "tarvo/modbus/testing/request_pdu.hpp"

using namespace tarvo::modbus;
using tarvo::modbus::testing::encode_request_pdu;

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  const UnitFilter filter{handle, 1, false};
  std::span<const std::uint8_t> input(data, size);
  while (!input.empty()) {
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    const auto pdu = input.subspan(1, length);
    input = input.subspan(1 + length);

    auto request = decode_request_pdu(pdu);
    ModbusResponse response;
    if (!request) {
      require(!pdu.empty() || request.error().kind() == ModbusErrorKind::InvalidFrame, "empty PDU");
      const auto code = request.error().kind() == ModbusErrorKind::UnsupportedFunction
                            ? ExceptionCode::IllegalFunction
                            : ExceptionCode::IllegalDataValue;
      response = ModbusResponse::Exception{pdu.empty() ? std::uint8_t{0} : pdu[0], code};
    } else {
      const auto again = decode_request_pdu(encode_request_pdu(*request));
      require(again.has_value() && *again == *request, "request round trip");
      // Alternate the two entries of the servers: TCP unit check and serial.
      const std::uint8_t unit = pdu.size() % 3 == 0 ? 2 : 1;
      auto result = pdu.size() % 2 == 0 ? dispatch_unit_request(filter, unit, *request)
                                        : dispatch_request(handle, unit, *request);
      response = response_or_exception(std::move(result), pdu[0]);
    }
    const Bytes reply = encode_response_pdu(response);
    require(!reply.empty() && reply.size() <= kMaxPduSize, "reply of 1..=253 bytes");
  }
  return 0;
}
