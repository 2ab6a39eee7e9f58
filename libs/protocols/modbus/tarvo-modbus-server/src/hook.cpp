/*
 * Creates the traffic channel at its fixed capacity and publishes raw frames, filling each record
 * in place with the bytes and the error text.
 */
#include "tarvo/modbus/hook.hpp"

namespace tarvo::modbus {

std::pair<TrafficSender, TrafficReceiver> make_traffic_channel() {
  return TrafficChannel::create(kTrafficChannelCapacity);
}

void publish_raw_frame(const TrafficSender* sender, std::span<const std::uint8_t> raw,
                       std::optional<std::string> error) {
  // A missing or invalid sender publishes nothing.
  if (sender == nullptr || !sender->valid()) return;
  sender->send_with([&](TrafficRecord& record) {
    record.raw.assign(raw.begin(), raw.end());
    record.error = std::move(error);
  });
}

}  // namespace tarvo::modbus
