#pragma once
// The Modbus serial-line server: one task per serial device reads RTU or
// ASCII frames, answers the requests for its unit through the hook and the
// device store, executes broadcast writes without a reply, and publishes
// frames that fail the RTU or ASCII checks. A quiet line is normal; it runs
// until its token is cancelled.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/modbus/hook.hpp"
#include "tarvo/modbus/server_error.hpp"
#include "tarvo/modbus/server_settings.hpp"
#include "tarvo/modbus/store.hpp"
#include "tarvo/transport/line_claims.hpp"
#include "tarvo/transport/transport.hpp"

namespace tarvo::modbus {

// An opened serial server, ready to run.
struct SerialServer {
  transport::Transport transport;
  SerialServerConfig config;
};

struct SerialServerStats {
  std::uint64_t requests = 0;      // requests for the unit, answered or dropped by the hook
  std::uint64_t broadcasts = 0;    // broadcast writes executed
  std::uint64_t ignored = 0;       // good frames not for this server
  std::uint64_t frame_errors = 0;  // frames the ADU checks or the reader rejected
  bool operator==(const SerialServerStats&) const = default;
};

// Parses `uri`, refuses a tcp or udp endpoint before anything is opened
// (UnsupportedProtocol "Modbus serial server requires serial:// endpoint"),
// opens it with the default transport settings and no capture hub (which
// refuses the CAN schemes) and checks the settings again (closing the port on
// failure). The line's drains run on the blocking pool of `runtime`; its
// exclusive mode is recorded in `lines` (a record of its own when null).
asio::awaitable<Result<SerialServer, TransportError>> open_serial_server(
    async::Runtime& runtime, std::string uri, SerialServerConfig config,
    transport::LineClaimsPtr lines);

// Serves until `token` is cancelled, then closes the transport (draining its
// output) and gives the counters, or the close's error. A reader or write
// failure other than the read time-out and the frame errors ends it at once.
asio::awaitable<Result<SerialServerStats, ServerError>> run_serial_server(
    SerialServer server, StoreHandle handle, ModbusHookPtr hook,
    std::optional<TrafficSender> traffic, async::CancellationToken token);

// The raw bytes of one frame. RTU: the frame ends with `inter_frame_timeout`
// of silence, or with the transport's read time-out once bytes are held.
// ASCII: it ends with CR LF; silence first is Idle. Longer than the mode's
// limit: Modbus "serial ADU exceeds mode limit"; bytes after an ASCII line
// end: Modbus "trailing bytes after ASCII frame".
asio::awaitable<Result<Bytes, ServerError>> read_serial_frame(transport::Transport transport,
                                                              SerialMode mode,
                                                              Duration inter_frame_timeout);

}  // namespace tarvo::modbus
