/*
 * Answers one request either from the store alone or with the hook's two calls around the store,
 * keeping the final response and its encoded PDU in members reused from request to request. With a
 * hook, on_request may answer in place of the store, and on_response may change or drop the
 * result. reply_framed must follow answer for the same request, since it hands the kept response
 * and bytes to on_reply.
 */
#include "tarvo/modbus/request_core.hpp"

#include <utility>

namespace tarvo::modbus {

ExceptionCode decode_failure_code(const ModbusError& error) {
  return std::holds_alternative<ModbusError::UnsupportedFunction>(error.value)
             ? ExceptionCode::IllegalFunction
             : ExceptionCode::IllegalDataValue;
}

RequestCore::RequestCore(UnitFilter filter, ModbusHookPtr hook,
                         std::optional<TrafficSender> traffic)
    : filter_(std::move(filter)),
      hook_(std::move(hook)),
      traffic_(std::move(traffic)),
      context_(hook_ ? std::make_shared<RequestContext>() : nullptr) {}

std::span<const std::uint8_t> RequestCore::undecodable(const RequestFrame& frame,
                                                       const ModbusError& error) {
  if (!frame.publish_if_undecodable.empty()) {
    publish_raw_frame(traffic_ ? &*traffic_ : nullptr, frame.publish_if_undecodable,
                      error.message());
  }
  // The function code is the first byte, which every frame carries; this reply is encoded with
  // for_hook false, so it never reaches on_reply.
  return encode_final(ModbusResponse::Exception{frame.pdu[0], decode_failure_code(error)}, false);
}

std::span<const std::uint8_t> RequestCore::encode_final(ModbusResponse response, bool for_hook) {
  response_ = std::move(response);
  // Only the hooked path of answer passes true, so on_reply never sees store-only or undecodable
  // replies.
  for_hook_ = for_hook;
  encode_response_pdu_into(*response_, reply_);
  return reply_;
}

std::span<const std::uint8_t> RequestCore::answer_directly(const RequestFrame& frame) {
  const std::uint8_t function_code = frame.pdu[0];
  auto decoded = decode_request_pdu(frame.pdu);
  if (!decoded) {
    return undecodable(frame, decoded.error());
  }
  return encode_final(
      response_or_exception(dispatch_unit_request(filter_, frame.unit_id, std::move(*decoded)),
                            function_code),
      false);
}

asio::awaitable<std::optional<std::span<const std::uint8_t>>> RequestCore::answer(
    RequestFrame frame) {
  if (!hook_) {
    co_return answer_directly(frame);
  }
  const std::uint8_t function_code = frame.pdu[0];
  auto decoded = decode_request_pdu(frame.pdu);
  if (!decoded) {
    co_return undecodable(frame, decoded.error());
  }
  // The request is copied because decoded is moved into the store below when the hook does not
  // answer.
  context_->request = *decoded;
  context_->transaction_id = frame.transaction_id;
  context_->unit_id = frame.unit_id;
  context_->function_code = function_code;
  context_->pdu = frame.pdu;
  auto answer = co_await hook_->on_request(context_);
  ModbusResponse response =
      answer
          ? std::move(*answer)
          : response_or_exception(
                dispatch_unit_request(filter_, frame.unit_id, std::move(*decoded)), function_code);
  auto final_response = co_await hook_->on_response(context_, std::move(response));
  if (!final_response) {
    // Clears the previous response so that reply_framed cannot hand a stale one to on_reply.
    response_.reset();
    co_return std::nullopt;
  }
  co_return encode_final(std::move(*final_response), true);
}

void RequestCore::reply_framed() {
  if (for_hook_ && response_) {
    hook_->on_reply(*context_, *response_, reply_);
  }
}

}  // namespace tarvo::modbus
