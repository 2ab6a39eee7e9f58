#pragma once
// Binding a UDP socket with the UDP settings, and joining a multicast group
// when the endpoint asks for one.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/config.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::transport {

struct BoundUdp {
  asio::ip::udp::socket socket;
  core::SocketAddr local;  // as the system reports it after the bind
};

// Binds a non-blocking, close-on-exec UDP socket to the endpoint's address
// (an IP literal), registered on `executor`, then applies broadcast,
// multicast TTL and loopback, and the buffer sizes (whose failures are
// ignored). With the endpoint's multicast flag it joins the group named by
// the host: an IPv6 host must be a multicast address ("{} is not a multicast
// address"), an IPv4 one is handed to the system as it is.
Result<BoundUdp, TransportError> bind_udp(const asio::any_io_executor& executor,
                                          const core::Endpoint& local, const UdpConfig& config);

}  // namespace tarvo::transport
