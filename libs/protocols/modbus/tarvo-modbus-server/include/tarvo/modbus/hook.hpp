#pragma once
// The two contracts through which the simulation engine watches and
// disturbs a server's traffic without the server depending on it: the
// request hook around each decoded request, and the traffic channel that
// carries the frames a server rejected.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus {

// What a server hands the hook for one request: the same shared context to
// every hook call of that request (coroutine parameters are taken by value,
// so the shared_ptr keeps it alive for as long as a call runs). A server
// reuses one context for the requests of one conversation: it holds a
// request's values from its on_request until its last hook call has
// returned; a hook that needs them later copies them.
struct RequestContext {
  ModbusRequest request;             // a copy; the server keeps its own
  std::uint16_t transaction_id = 0;  // the MBAP transaction id; 0 on a serial line
  std::uint8_t unit_id = 0;          // as received, before any unit check
  std::uint8_t function_code = 0;    // the first PDU byte
  // The request PDU as received (function code first), the server's own bytes.
  std::span<const std::uint8_t> pdu;
};

using RequestContextPtr = std::shared_ptr<const RequestContext>;

// Called by a server around every decoded request it is to answer. One hook
// serves every connection of a device, so an implementation must be safe to
// call from several tasks at once; within one connection the calls are
// strictly sequential (on_request, then on_response, then the next request).
class ModbusHook {
 public:
  virtual ~ModbusHook() = default;

  // A text for diagnostics.
  virtual std::string debug_description() const = 0;

  // A response: use it instead of executing the request (the store, and on
  // TCP the unit check, are skipped). None: execute the request as usual.
  virtual asio::awaitable<std::optional<ModbusResponse>> on_request(RequestContextPtr context) = 0;

  // Given whatever the server would send (the hook's own answer, the
  // store's, or the exception response the server built). A response: send
  // it. None: send no reply. The server awaits the call before replying and
  // before reading the next frame, however long it takes.
  virtual asio::awaitable<std::optional<ModbusResponse>> on_response(RequestContextPtr context,
                                                                     ModbusResponse response) = 0;

  // The reply the server is about to write: the final response and its PDU as
  // the server encoded it. Called once the reply is framed, never for a reply
  // that on_response dropped or that cannot be framed. Must not wait.
  virtual void on_reply(const RequestContext& context, const ModbusResponse& response,
                        std::span<const std::uint8_t> pdu) {
    (void)context;
    (void)response;
    (void)pdu;
  }
};

using ModbusHookPtr = std::shared_ptr<ModbusHook>;

// One frame a server rejected: the bytes as received and why.
struct TrafficRecord {
  Bytes raw;
  std::optional<std::string> error;
  bool operator==(const TrafficRecord&) const = default;
};

inline constexpr std::size_t kTrafficChannelCapacity = 256;

using TrafficChannel = async::Broadcast<TrafficRecord>;
using TrafficSender = async::BroadcastSender<TrafficRecord>;
using TrafficReceiver = async::BroadcastReceiver<TrafficRecord>;

// A device's traffic channel (256 records) with its first sender and
// receiver.
std::pair<TrafficSender, TrafficReceiver> make_traffic_channel();

// Copies `raw` into a record with `error` and sends it. No sender, or no
// receiver at that moment: the record is dropped. Never waits, never fails.
void publish_raw_frame(const TrafficSender* sender, std::span<const std::uint8_t> raw,
                       std::optional<std::string> error);

}  // namespace tarvo::modbus
