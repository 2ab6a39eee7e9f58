#pragma once
// The request sequence both Modbus servers share, without any transport:
// decode the PDU, the hook before, the store, the hook after, the encoding of
// the final response, and the answer to a PDU that does not decode. The TCP
// and serial-line servers keep only their framing and their I/O.
//
// One core serves one conversation (a TCP connection, a serial line), one
// request at a time. It reuses its context and reply buffer from request to
// request.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "tarvo/modbus/hook.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/modbus/store.hpp"

namespace tarvo::modbus {

// One request frame as its server read it.
struct RequestFrame {
  std::span<const std::uint8_t> pdu;  // at least one byte, the function code
  std::uint16_t transaction_id = 0;   // 0 on a serial line
  std::uint8_t unit_id = 0;           // as received
  // Published on the traffic channel with the decoder's message when the PDU
  // does not decode; empty: not published (a serial line publishes only the
  // frames its own checks refuse).
  std::span<const std::uint8_t> publish_if_undecodable;
};

// Exception 1 for an unsupported function, 3 for every other decoding failure.
ExceptionCode decode_failure_code(const ModbusError& error);

class RequestCore {
 public:
  // Requests run through `filter`: the unit check, then the store. The serial
  // server has left out other units before and passes a filter for any unit.
  RequestCore(UnitFilter filter, ModbusHookPtr hook, std::optional<TrafficSender> traffic);
  RequestCore(const RequestCore&) = delete;
  RequestCore& operator=(const RequestCore&) = delete;

  bool has_hook() const { return hook_ != nullptr; }

  // Without a hook: the reply PDU at once, with no coroutine frame per request.
  std::span<const std::uint8_t> answer_directly(const RequestFrame& frame);

  // The reply PDU, or none when the hook dropped the reply. A PDU that does not
  // decode makes no hook call.
  asio::awaitable<std::optional<std::span<const std::uint8_t>>> answer(RequestFrame frame);

  // The server has framed the reply and is about to write it: the hook sees it.
  void reply_framed();

 private:
  std::span<const std::uint8_t> undecodable(const RequestFrame& frame, const ModbusError& error);
  std::span<const std::uint8_t> encode_final(ModbusResponse response, bool for_hook);

  UnitFilter filter_;
  ModbusHookPtr hook_;
  std::optional<TrafficSender> traffic_;
  std::shared_ptr<RequestContext> context_;
  // The request in work's final response and its PDU; for_hook_: the hook saw
  // the request and is to see the reply.
  std::optional<ModbusResponse> response_;
  Bytes reply_;
  bool for_hook_ = false;
};

}  // namespace tarvo::modbus
