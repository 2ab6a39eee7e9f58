#pragma once
// Turning an endpoint and its settings into something that carries bytes:
// bind_listener (tcp.hpp) for the listen side, open_transport for a client
// TCP connection, a connected UDP socket or a serial port.

#include <asio/awaitable.hpp>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/config.hpp"
#include "tarvo/transport/error.hpp"
#include "tarvo/transport/line_claims.hpp"
#include "tarvo/transport/tcp.hpp"
#include "tarvo/transport/transport.hpp"

namespace tarvo::async {
class Runtime;
}

namespace tarvo::transport {

// Checks the whole configuration (top level, TCP, UDP, serial), then opens by
// the endpoint's scheme:
// - tcp: an IP literal as it is, a name looked up on the blocking pool
//   ("DNS lookup for {}:{} failed: {}", "no addresses resolved for {}:{}"),
//   each address tried in turn with its own connect time-out;
// - udp: bound to the wildcard address of the remote's family, connected
//   ("UDP connect to {} failed: {}"); the multicast flag is not handed on;
// - serial: the query keys applied over config.serial, the port opened
//   ("open {} failed: {}") with the effective settings, its exclusive mode
//   recorded in `lines` (in a record of its own when null). A baud rate or read
//   time-out of 0 from the query is refused with the settings check's text
//   before the port is touched;
// - can, slcan: refused before anything is opened.
// Must run inside a task of `runtime`, whose blocking pool takes the look-ups
// and the serial drains.
asio::awaitable<Result<Transport, TransportError>> open_transport(async::Runtime& runtime,
                                                                  Endpoint endpoint,
                                                                  TransportConfig config,
                                                                  CaptureHubPtr capture = nullptr,
                                                                  LineClaimsPtr lines = nullptr);

}  // namespace tarvo::transport
