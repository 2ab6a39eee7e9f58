#pragma once
// The transports' side of the capture tap: nothing is built or copied unless
// a hub is attached.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tarvo/core/endpoint.hpp"

namespace tarvo::capture {
class CaptureHub;
}

namespace tarvo::transport::detail {

inline constexpr std::uint8_t kSent = 0;
inline constexpr std::uint8_t kReceived = 1;

void capture_tcp_record(const std::shared_ptr<capture::CaptureHub>& hub, std::uint8_t direction,
                        std::span<const std::uint8_t> bytes, const core::SocketAddr& local,
                        const core::SocketAddr& peer);

inline void capture_tcp(const std::shared_ptr<capture::CaptureHub>& hub, std::uint8_t direction,
                        std::span<const std::uint8_t> bytes, const core::SocketAddr& local,
                        const core::SocketAddr& peer) {
  if (hub && !bytes.empty()) capture_tcp_record(hub, direction, bytes, local, peer);
}

// A byte transport's record: label "tcp", "udp" or "serial", the peer text
// as source, the link text only for received chunks.
void capture_transport_record(const std::shared_ptr<capture::CaptureHub>& hub,
                              std::uint8_t direction, std::span<const std::uint8_t> bytes,
                              const char* label, const std::string& peer_text,
                              const std::string* link_text);

// Gives every sink of the hub its final call and empties the list.
asio::awaitable<void> capture_drain_hub(std::shared_ptr<capture::CaptureHub> hub);

}  // namespace tarvo::transport::detail
