#pragma once
// The fault injector: the request hook of every started device. It answers
// chosen function codes with an exception, delays, drops and corrupts
// replies as the device's fault profile says, and publishes every decoded
// request and every reply it lets through as a FrameEvent, with the bytes
// the server received and the bytes it is about to write.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/core/adaptive_mutex.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/modbus/hook.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/quelta/fault_profile.hpp"
#include "tarvo/quelta/generators.hpp"

namespace tarvo::quelta {

// The injector's state for one unit (or the catch-all). Each stage takes
// the generator's lock anew and only around its own draws, never across a
// wait or a send, so concurrent requests interleave between stages.
class DeviceFault {
 public:
  DeviceFault(std::string device_id, FaultProfile profile, XorShift64 rng)
      : device_id(std::move(device_id)), profile(std::move(profile)), rng_(rng) {}
  DeviceFault(const DeviceFault&) = delete;
  DeviceFault& operator=(const DeviceFault&) = delete;

  const std::string device_id;  // the simulated device, copied into every event
  const FaultProfile profile;

  // The exception answer of the first override for `function_code`; codes
  // outside the nine known ones become 4. Draws nothing.
  std::optional<tarvo::modbus::ModbusResponse> override_for(std::uint8_t function_code) const;
  // The delay stage: none without a delay; a fixed delay draws nothing; a
  // uniform one draws min_ms + next mod (max_ms - min_ms + 1).
  std::optional<std::uint64_t> draw_delay_ms();
  // The drop stage: one fraction, drawn for every reply.
  bool draw_drop();
  // The flip stage: one fraction for every reply; a bit or register list
  // that is not empty then takes the index draw (and a bit draw for
  // registers). Gives whether a bit was inverted.
  bool draw_flip(tarvo::modbus::ModbusResponse& response);

  XorShift64 rng() const;
  // DeviceFault { device_id: "..", profile: FaultProfile { .. }, rng: Mutex { data: XorShift64 {
  // state: n } } }
  std::string debug_string() const;

 private:
  // Every request of every connection takes it (twice), for a few draws.
  mutable tarvo::core::AdaptiveMutex mutex_;
  XorShift64 rng_;  // under mutex_
};

struct FaultEntry {
  std::string device_id;
  std::uint8_t unit_id = 0;
  FaultProfile profile;
};

struct CatchAllFault {
  std::string device_id;
  FaultProfile profile;
};

class TrafficHook final : public tarvo::modbus::ModbusHook {
 public:
  // Later entries for a unit replace earlier ones. Generators start from
  // the unit id (1 for unit 0 and for the catch-all) mixed by SplitMix64.
  // A delay ends early, and the reply goes on as usual, once `cancel` is
  // cancelled: a stop must not wait out a delay of up to 2^64 - 1 ms.
  TrafficHook(std::vector<FaultEntry> entries, std::optional<CatchAllFault> catch_all,
              tarvo::async::BroadcastSender<FrameEvent> events,
              tarvo::async::CancellationToken cancel);

  std::string debug_description() const override;
  asio::awaitable<std::optional<tarvo::modbus::ModbusResponse>> on_request(
      tarvo::modbus::RequestContextPtr context) override;
  asio::awaitable<std::optional<tarvo::modbus::ModbusResponse>> on_response(
      tarvo::modbus::RequestContextPtr context, tarvo::modbus::ModbusResponse response) override;
  void on_reply(const tarvo::modbus::RequestContext& context,
                const tarvo::modbus::ModbusResponse& response,
                std::span<const std::uint8_t> pdu) override;

  // The fault under `unit_id`, else the catch-all, else none.
  DeviceFault* find_fault(std::uint8_t unit_id) const;

 private:
  void publish(const DeviceFault& fault, const tarvo::modbus::RequestContext& context,
               FrameDirection direction, bool is_exception,
               std::span<const std::uint8_t> raw) const;

  std::map<std::uint8_t, std::unique_ptr<DeviceFault>> devices_;
  std::unique_ptr<DeviceFault> catch_all_;
  tarvo::async::BroadcastSender<FrameEvent> events_;
  tarvo::async::CancellationToken cancel_;
};

// The runtime passes: a TCP device in the "any" mode, no entries and the
// catch-all; a fixed TCP device or a serial device, one entry for its unit.
// `cancel` is the device's token (a fresh one is never cancelled).
std::shared_ptr<TrafficHook> build_traffic_hook(std::vector<FaultEntry> entries,
                                                std::optional<CatchAllFault> catch_all,
                                                tarvo::async::BroadcastSender<FrameEvent> events,
                                                tarvo::async::CancellationToken cancel = {});

}  // namespace tarvo::quelta
