#pragma once
// TCP below the Modbus servers: the outgoing connect with its time-out, the
// socket options every connection gets, the bound listener with its optional
// connection limit, accepting a client, and the reads and writes of one
// accepted connection with their time-outs, counters and capture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/config.hpp"
#include "tarvo/transport/error.hpp"
#include "tarvo/transport/stats.hpp"

namespace tarvo::capture {
class CaptureHub;
}

namespace tarvo::transport {

using core::Endpoint;
using core::SocketAddr;
using CaptureHubPtr = std::shared_ptr<capture::CaptureHub>;

// "127.0.0.1:502", "[::1]:502".
std::string socket_addr_text(const SocketAddr& addr);
// The address a descriptor is bound to (getsockname) or connected to (getpeername).
Result<SocketAddr, TransportError> local_socket_addr(int fd);
Result<SocketAddr, TransportError> peer_socket_addr(int fd);

// Opens a non-blocking, close-on-exec stream socket and connects it to
// `target` within config.connect_timeout. Refused: ConnectionRefused
// "connect to {} failed: {}"; deadline first: ConnectionTimeout.
asio::awaitable<Result<asio::ip::tcp::socket, TransportError>> connect_tcp(SocketAddr target,
                                                                           TcpConfig config);

// TCP_NODELAY (its failure is InvalidConfiguration "failed to set nodelay: {}"),
// then keep-alive and the buffer sizes, whose failures are ignored.
Result<void, TransportError> apply_tcp_socket_options(int fd, const TcpConfig& config);

// A bound, listening socket (address reuse, backlog 128) registered with the
// reactor. A cheap handle: copies share the one listener.
class TcpListener {
 public:
  const SocketAddr& local_addr() const;
  const TcpConfig& config() const;
  bool has_connection_limit() const;
  // Always absent for a listener from bind_listener; set_capture attaches one.
  const CaptureHubPtr& capture() const;
  void set_capture(CaptureHubPtr hub);
  int native_handle() const;

  struct State;
  explicit TcpListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Checks the settings (validate_tcp_config), requires scheme tcp ("{} does not
// support stream listen/accept"), takes an IP literal (no look-up) and binds.
// A failed bind: Io "failed to bind TCP listener {}: {}".
asio::awaitable<Result<TcpListener, TransportError>> bind_listener(Endpoint endpoint,
                                                                   TcpConfig config);

// One accepted client. A cheap handle: copies share the one connection; the
// socket (and a connection-limit permit it holds) is released with the last copy.
class TcpConnection {
 public:
  const SocketAddr& peer_addr() const;
  const SocketAddr& local_addr() const;
  const CaptureHubPtr& capture() const;
  TransportStats& stats() const;
  std::shared_ptr<TransportStats> shared_stats() const;
  const std::optional<Duration>& read_timeout() const;
  const std::optional<Duration>& write_timeout() const;
  int native_handle() const;

  struct State;
  explicit TcpConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Waits for a permit when the listener has a connection limit (a closed limit:
// ConnectionClosed "TCP listener capacity was closed"), accepts the next
// connection, sets the socket options and builds the connection. The peer
// address is the one the accept call itself reports, so a client that reset
// its connection before it was accepted still gives a connection (whose first
// read then fails) instead of an error. Errors the system reports for one
// pending connection only (ECONNABORTED and the network errors accept passes
// on) are skipped like an empty queue. Other accept failures: Io.
asio::awaitable<Result<TcpConnection, TransportError>> accept_tcp_connection(TcpListener listener);

// Builds a connection from a connected stream, reading its peer and local
// addresses from the system; either failing gives Io.
Result<TcpConnection, TransportError> new_tcp_connection(asio::ip::tcp::socket stream,
                                                         const TcpConfig& config,
                                                         CaptureHubPtr capture);

// Where a read starts.
enum class ReadStart {
  // With the read itself: for bytes that are due, such as the rest of a
  // message whose start has come.
  Now,
  // With the event loop's reactor: for the start of the next message, which
  // usually is not there yet. Waiting for it then costs no system call of its
  // own, and its completion lets the worker's other tasks take their turn
  // first, even when the bytes were there already.
  Reactor,
};

// Reads at most buf.size() bytes (at least 1 on success) under the
// connection's read time-out (OperationTimeout, nothing counted). A closed
// peer: ConnectionClosed "peer {} closed connection".
asio::awaitable<Result<std::size_t, TransportError>> stream_read(TcpConnection conn,
                                                                 std::span<std::uint8_t> buf,
                                                                 ReadStart start = ReadStart::Now);

// Writes what the socket takes of bytes[written..] at once, without waiting,
// and moves `written` on. Gives the write's result once it is over: every
// byte written (counted and captured as stream_write_all does), or a failure;
// nothing while the socket would block with bytes left, which
// stream_write_all(conn, bytes, written) then finishes.
std::optional<Result<void, TransportError>> stream_write_now(const TcpConnection& conn,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::size_t& written);

// Writes all bytes from `written` on, in as many writes as the socket takes,
// under one deadline of the connection's write time-out (OperationTimeout,
// not counted as an error). Success counts one frame and all of `bytes`
// (those written before the call too) and captures them as sent; a write
// failure counts one error.
asio::awaitable<Result<void, TransportError>> stream_write_all(TcpConnection conn,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::size_t written = 0);

// Shuts the sending direction down; a socket the system reports as not
// connected counts as success.
Result<void, TransportError> shutdown_send(const TcpConnection& conn);

// Moves the connection's socket onto `executor`'s event loop, so that its
// readiness is reported on the thread that runs the task using it rather than
// handed over from the one that accepted it. Only while no operation on the
// connection is pending. A failure leaves the socket where it was, still
// fully usable.
void move_to_executor(const TcpConnection& conn, const asio::any_io_executor& executor);

// The state of the TCP kind of the byte transport (see transport.hpp).
struct TcpTransport {
  asio::ip::tcp::socket stream;
  Endpoint endpoint;
  std::string local_text;     // "unknown" when the system cannot tell
  std::string endpoint_text;  // the endpoint's text form
  SocketAddr peer_addr;
  std::optional<SocketAddr> local_addr;
  // Bytes already read but not yet handed out; receives serve them first.
  std::vector<std::uint8_t> read_ahead;
};

// Reads the peer address (failure: Io), the local address (failure: "unknown"),
// applies the socket options and builds the record.
Result<TcpTransport, TransportError> wrap_tcp_stream(asio::ip::tcp::socket stream,
                                                     const Endpoint& endpoint,
                                                     const TcpConfig& config);

}  // namespace tarvo::transport
