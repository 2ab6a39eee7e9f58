/*
 * Applies per-unit faults to a Modbus server's traffic and publishes the frames of faulted units
 * as FrameEvents. TrafficHook maps unit ids to DeviceFault objects and falls back to the
 * catch-all. on_request publishes the request and may answer it with an exception override.
 * on_response applies a delay, then a drop, then a bit flip, and on_reply publishes the reply
 * bytes the server encoded. Each DeviceFault's generator sits behind its own mutex, so draws from
 * concurrent requests to one unit are serialized.
 */
#include "tarvo/quelta/fault.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "tarvo/async/time.hpp"
#include "tarvo/json/read.hpp"

namespace tarvo::quelta {

using tarvo::modbus::kMaxPduSize;
using tarvo::modbus::ModbusResponse;

// The first override with a matching function code wins, and later entries for the same code are
// never reached.
std::optional<ModbusResponse> DeviceFault::override_for(std::uint8_t function_code) const {
  for (const ExceptionOverride& o : profile.exception_overrides) {
    if (o.function_code == function_code) {
      return ModbusResponse{
          ModbusResponse::Exception{function_code, tarvo::modbus::exception_code_from_u8(o.code)}};
    }
  }
  return std::nullopt;
}

// A profile with no delay returns before the lock and consumes no draw. A Fixed delay also
// consumes none; only a Uniform delay advances the generator.
std::optional<std::uint64_t> DeviceFault::draw_delay_ms() {
  if (!profile.delay) return std::nullopt;
  std::lock_guard lock(mutex_);
  return std::visit(
      [this](const auto& d) -> std::uint64_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, DelaySpec::Fixed>) {
          return d.millis;
        } else {
          // A span of all 2^64 values takes the draw whole (see next_in_range).
          return rng_.next_in_range(d.min_ms, d.max_ms);
        }
      },
      profile.delay->value);
}

bool DeviceFault::draw_drop() {
  std::lock_guard lock(mutex_);
  // Consumes one draw on every call, whatever the rate. The reply is dropped only when the rate is
  // strictly greater than the draw.
  return profile.drop_rate > rng_.next_fraction();
}

bool DeviceFault::draw_flip(ModbusResponse& response) {
  std::lock_guard lock(mutex_);
  // The first draw decides whether to flip. A non-empty read reply then takes one more draw for
  // the index, and for registers another for one of 16 bits. Example: with 3 registers, i = 1 and
  // bit = 5 give values[1] ^= 0x20. Any other reply kind, or an empty one, returns false, but the
  // decision draw is already spent.
  if (!(profile.bit_flip_rate > rng_.next_fraction())) return false;
  return std::visit(
      [this](auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ModbusResponse::ReadCoils> ||
                      std::is_same_v<T, ModbusResponse::ReadDiscreteInputs>) {
          if (r.values.empty()) return false;
          const std::size_t i = rng_.next() % r.values.size();
          r.values[i] = !r.values[i];
          return true;
        } else if constexpr (std::is_same_v<T, ModbusResponse::ReadHoldingRegisters> ||
                             std::is_same_v<T, ModbusResponse::ReadInputRegisters> ||
                             std::is_same_v<T, ModbusResponse::ReadWriteMultipleRegisters>) {
          if (r.values.empty()) return false;
          const std::size_t i = rng_.next() % r.values.size();
          const unsigned bit = static_cast<unsigned>(rng_.next() % 16);
          r.values[i] = static_cast<std::uint16_t>(r.values[i] ^ (1u << bit));
          return true;
        } else {
          return false;
        }
      },
      response.value);
}

// Returns a copy of the generator's state, taken under the lock, for debug_string.
XorShift64 DeviceFault::rng() const {
  std::lock_guard lock(mutex_);
  return rng_;
}

std::string DeviceFault::debug_string() const {
  return fmt::format("DeviceFault {{ device_id: {}, profile: {}, rng: Mutex {{ data: {} }} }}",
                     json::quoted(device_id), tarvo::quelta::debug_string(profile),
                     tarvo::quelta::debug_string(rng()));
}

// Each unit's generator is seeded from its own unit id, and a later entry with the same unit id
// replaces the earlier one. The catch-all's generator gets the seed of unit 1.
TrafficHook::TrafficHook(std::vector<FaultEntry> entries, std::optional<CatchAllFault> catch_all,
                         tarvo::async::BroadcastSender<FrameEvent> events,
                         tarvo::async::CancellationToken cancel)
    : events_(std::move(events)), cancel_(std::move(cancel)) {
  for (FaultEntry& e : entries) {
    devices_[e.unit_id] = std::make_unique<DeviceFault>(
        std::move(e.device_id), std::move(e.profile), fault_rng_for_unit(e.unit_id));
  }
  if (catch_all) {
    catch_all_ = std::make_unique<DeviceFault>(
        std::move(catch_all->device_id), std::move(catch_all->profile), fault_rng_for_unit(1));
  }
}

// An exact unit match comes first, then the catch-all. A null result means no catch-all exists,
// and each hook then passes the traffic through untouched.
DeviceFault* TrafficHook::find_fault(std::uint8_t unit_id) const {
  if (const auto it = devices_.find(unit_id); it != devices_.end()) return it->second.get();
  return catch_all_.get();
}

std::string TrafficHook::debug_description() const {
  std::string devices;
  for (const auto& [unit, fault] : devices_) {
    if (!devices.empty()) devices += ", ";
    devices += fmt::format("{}: {}", unit, fault->debug_string());
  }
  const std::string catch_all =
      catch_all_ ? fmt::format("Some({})", catch_all_->debug_string()) : "None";
  return fmt::format("TrafficHook {{ devices: {{{}}}, catch_all: {}, events: broadcast::Sender }}",
                     devices, catch_all);
}

void TrafficHook::publish(const DeviceFault& fault, const tarvo::modbus::RequestContext& context,
                          FrameDirection direction, bool is_exception,
                          std::span<const std::uint8_t> raw) const {
  // Written into the channel's own record: its buffers are reused, and the
  // bytes are the ones the server already has.
  events_.send_with([&](FrameEvent& event) {
    event.device_id.assign(fault.device_id);
    event.direction = direction;
    // A slot of the frame channel holds a request's record and then a
    // reply's, in buffers that travel between the slots and their readers:
    // with room for the largest PDU, a buffer is grown once and never again.
    if (event.raw.capacity() < kMaxPduSize) event.raw.reserve(kMaxPduSize);
    event.raw.assign(raw.begin(), raw.end());
    event.frame = FrameEvent::Decoded{context.unit_id, context.transaction_id,
                                      context.function_code, is_exception};
  });
}

asio::awaitable<std::optional<ModbusResponse>> TrafficHook::on_request(
    tarvo::modbus::RequestContextPtr context) {
  DeviceFault* fault = find_fault(context->unit_id);
  if (fault == nullptr) co_return std::nullopt;
  // The request is published before the override check, so an overridden request still appears as
  // a Recv frame.
  publish(*fault, *context, FrameDirection::Recv, false, context->pdu);
  co_return fault->override_for(context->function_code);
}

asio::awaitable<std::optional<ModbusResponse>> TrafficHook::on_response(
    tarvo::modbus::RequestContextPtr context, ModbusResponse response) {
  DeviceFault* fault = find_fault(context->unit_id);
  if (fault == nullptr) co_return response;

  // The order of draws is delay (Uniform only), then drop, then flip. For a given seed, reordering
  // these steps changes which value each step receives.
  if (const auto delay = fault->draw_delay_ms()) {
    // The generator is not locked here. Cancellation of the device ends the
    // delay; the reply still goes out, as for any request in work.
    const auto deadline = tarvo::async::deadline_after_ms(*delay);
    auto waited =
        co_await tarvo::async::until_cancelled(cancel_, tarvo::async::sleep_until(deadline));
    (void)waited;
  }
  // A dropped reply returns nullopt before the flip, so no flip draw is consumed.
  if (fault->draw_drop()) co_return std::nullopt;
  fault->draw_flip(response);
  // Published by on_reply, from the server's own encoding of the reply.
  co_return response;
}

void TrafficHook::on_reply(const tarvo::modbus::RequestContext& context,
                           const ModbusResponse& response, std::span<const std::uint8_t> pdu) {
  DeviceFault* fault = find_fault(context.unit_id);
  if (fault == nullptr) return;
  // The exception flag comes from the response's tag, so an override's exception and one from the
  // server are marked the same way.
  publish(*fault, context, FrameDirection::Send,
          response.tag() == tarvo::modbus::kExceptionResponseTag, pdu);
}

std::shared_ptr<TrafficHook> build_traffic_hook(std::vector<FaultEntry> entries,
                                                std::optional<CatchAllFault> catch_all,
                                                tarvo::async::BroadcastSender<FrameEvent> events,
                                                tarvo::async::CancellationToken cancel) {
  return std::make_shared<TrafficHook>(std::move(entries), std::move(catch_all), std::move(events),
                                       std::move(cancel));
}

}  // namespace tarvo::quelta
