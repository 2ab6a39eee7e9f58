#pragma once
// Transport: the byte-stream handle over a TCP client connection, a UDP
// socket or a serial port, with receive, send and close, per-transport
// counters and the optional capture tap. A cheap handle: copies share one
// state, which sits behind an asynchronous lock held for each operation's
// whole duration (waits, the serial read time-out and the RTS delays included).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/config.hpp"
#include "tarvo/transport/error.hpp"
#include "tarvo/transport/serial_port.hpp"
#include "tarvo/transport/stats.hpp"
#include "tarvo/transport/tcp.hpp"

namespace tarvo::async {
class Runtime;
}

namespace tarvo::transport {

enum class TransportKind : std::uint8_t { Tcp = 0, Udp = 1, Serial = 2 };

class Transport {
 public:
  TransportKind kind() const;
  TransportStats& stats() const;
  const CaptureHubPtr& capture() const;
  // The serial kind's device path and effective settings; empty / null otherwise.
  const std::string& serial_path() const;
  const SerialConfig* serial_config() const;

  struct State;
  explicit Transport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The TCP kind over a wrapped stream (its read-ahead buffer starts empty).
Transport make_tcp_transport(TcpTransport tcp, CaptureHubPtr capture);

// The UDP kind. `address` names the transport in capture records; `remote`
// is where datagrams go when the socket is not connected.
Transport make_udp_transport(asio::ip::udp::socket socket, SocketAddr address, bool connected,
                             std::optional<SocketAddr> remote, CaptureHubPtr capture);

// The serial kind over an open port, registered on `executor`; its drains run
// on the blocking pool of `runtime`. `line` carries the RTS and drain calls
// (the port's own ioctls when null). Closing drains the output for at most
// `shutdown_timeout`.
Transport make_serial_transport(async::Runtime& runtime, const asio::any_io_executor& executor,
                                SerialPort port, std::string path, SerialConfig config,
                                Duration shutdown_timeout, CaptureHubPtr capture,
                                std::shared_ptr<LineControl> line = nullptr);

// Receives at most buf.size() bytes. TCP and serial give at least 1 byte or
// an error; UDP gives one datagram, cut to the buffer (0 for an empty one).
// Serial: SerialTimeout "read timeout after {} on {}" when nothing arrives
// within the read time-out; ConnectionClosed "serial port {} closed" at end of file.
asio::awaitable<Result<std::size_t, TransportError>> transport_recv(Transport transport,
                                                                    std::span<std::uint8_t> buf);

// Sends once and gives how many bytes were taken. Serial with RTS control:
// raise RTS, wait the RTS delay, write, drain, wait the delay, drop RTS; RTS
// is dropped on every way out once raised.
asio::awaitable<Result<std::size_t, TransportError>> transport_send(
    Transport transport, std::span<const std::uint8_t> bytes);

// Sends every byte of `bytes`: transport_send again with the rest after each
// short send. A send that takes no byte fails with ConnectionClosed
// "zero-byte {kind} write" (tcp, udp, serial).
asio::awaitable<Result<void, TransportError>> transport_send_all(
    Transport transport, std::span<const std::uint8_t> bytes);

// TCP: shuts the sending direction down (not-connected counts as success).
// Serial: drains the output, for at most the shutdown time-out; when it does
// not finish in time the pending output is discarded. A failed drain gives Io
// "flush on close: {}". Then the capture hub, if any, is drained.
asio::awaitable<Result<void, TransportError>> transport_close(Transport transport);

// Raises (true) or drops (false) RTS on the port; SerialConfiguration
// "set RTS on {} failed: {}" on failure.
Result<void, TransportError> set_rts(LineControl& line, const std::string& path, bool level);

}  // namespace tarvo::transport
