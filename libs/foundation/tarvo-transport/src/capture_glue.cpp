/*
 * Bridges the transports and the capture hub. TCP records go through the capture library's own
 * record builder, with both addresses turned into text. UDP and serial records are built into a
 * frame here and dispatched. Close paths await the hub's drain.
 */
#include <vector>

#include "tarvo/capture/capture.hpp"
#include "tarvo/transport/tcp.hpp"
#include "tcp_capture.hpp"

namespace tarvo::transport::detail {

void capture_tcp_record(const std::shared_ptr<capture::CaptureHub>& hub, std::uint8_t direction,
                        std::span<const std::uint8_t> bytes, const core::SocketAddr& local,
                        const core::SocketAddr& peer) {
  capture::tcp_capture_record(hub, direction, bytes, socket_addr_text(local),
                              socket_addr_text(peer));
}

void capture_transport_record(const std::shared_ptr<capture::CaptureHub>& hub,
                              std::uint8_t direction, std::span<const std::uint8_t> bytes,
                              const char* label, const std::string& peer_text,
                              const std::string* link_text) {
  // Without a hub, or with no bytes, no frame is made, so an empty read or write never leaves a
  // capture record.
  if (!hub || bytes.empty()) return;
  auto frame = std::make_shared<capture::CapturedFrame>();
  frame->source = peer_text;
  // A null link_text leaves the frame's link field as constructed.
  if (link_text) frame->link = *link_text;
  frame->timestamp = capture::CaptureTimestamp::now();
  // The bytes are copied into a shared, immutable vector, so the frame stays valid after the
  // caller's buffer is reused.
  frame->payload = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  frame->transport = label;
  frame->direction = direction;
  capture::dispatch_capture(*hub, std::move(frame));
}

asio::awaitable<void> capture_drain_hub(std::shared_ptr<capture::CaptureHub> hub) {
  co_await capture::capture_drain(std::move(hub));
}

}  // namespace tarvo::transport::detail
