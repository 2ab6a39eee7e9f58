#pragma once
// The Modbus TCP server: one accept task per device, one session task per
// client connection. A session reads MBAP-framed requests, lets the hook and
// the device store answer them and writes the replies, one request at a
// time. The server keeps the connected-client count on a watch and ends when
// its token is cancelled, after every session has ended.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/watch.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/modbus/hook.hpp"
#include "tarvo/modbus/server_error.hpp"
#include "tarvo/modbus/server_settings.hpp"
#include "tarvo/modbus/store.hpp"
#include "tarvo/transport/tcp.hpp"

namespace tarvo::modbus {

struct ServerStats {
  std::uint64_t accepted = 0;         // connections handed to a session
  std::uint64_t sessions_ok = 0;      // sessions that ended without an error
  std::uint64_t sessions_failed = 0;  // ended with an error, panicked or were aborted
  bool operator==(const ServerStats&) const = default;
};

// The connected-client count of one server and the watch it is published on.
// Sessions start and end on different threads; each change is followed by a
// publication of the count as it stands after every change made so far, so
// the last value on the watch is always the number of open connections (a
// racing pair can never leave 1 behind 0).
class ClientCount {
 public:
  ClientCount();
  ClientCount(const ClientCount&) = delete;
  ClientCount& operator=(const ClientCount&) = delete;

  void add();
  void remove();
  std::uint32_t value() const { return count_.load(std::memory_order_acquire); }
  // A receiver for the client-count task; the current count counts as seen.
  async::WatchReceiver<std::uint32_t> subscribe() const { return sender_.subscribe(); }

 private:
  void publish();

  std::atomic<std::uint32_t> count_{0};
  std::atomic<bool> dirty_{false};
  std::atomic<bool> publishing_{false};
  async::WatchSender<std::uint32_t> sender_;
};

// A bound server, ready to run.
struct TcpServer {
  transport::TcpListener listener;
  ModbusServerConfig config;
  std::shared_ptr<ClientCount> clients;
};

// validate_server_config, parse_endpoint on `listen_address` (the runtime
// passes "tcp://0.0.0.0:{port}"), bind_listener with config.tcp.
asio::awaitable<Result<TcpServer, TransportError>> bind_tcp_server(std::string listen_address,
                                                                   ModbusServerConfig config);

// Runs until `token` is cancelled, then waits for every session (each sees
// the token at its next wait for a frame; a reply being written gets 5
// seconds more) and gives the stats. A failure of one accepted connection
// closes that connection only; running out of descriptors or memory backs
// off for about 100 ms; only a listener that can no longer accept (or a
// closed connection limit) ends the server with its error, after its
// sessions have been stopped the same way. The sessions are tasks of
// `runtime`.
asio::awaitable<Result<ServerStats, ServerError>> run_tcp_server(
    async::Runtime& runtime, TcpServer server, UnitFilter filter, ModbusHookPtr hook,
    std::optional<TrafficSender> traffic, async::CancellationToken token);

// One connection's conversation, until cancellation (ok), idleness for
// `request_timeout` (Idle), a bad MBAP header (Modbus, published), a read or
// write failure or the peer's close.
asio::awaitable<Result<void, ServerError>> run_tcp_session(
    transport::TcpConnection conn, Duration request_timeout, UnitFilter filter,
    async::CancellationToken token, ModbusHookPtr hook, std::optional<TrafficSender> traffic);

// Fills `buf` completely with reads of the connection. A read inside a frame
// that delivers nothing: ConnectionClosed "peer closed during Modbus TCP frame".
asio::awaitable<Result<void, TransportError>> read_tcp_frame_bytes(transport::TcpConnection conn,
                                                                   std::span<std::uint8_t> buf);

using SessionJoinResult = async::JoinResult<Result<void, ServerError>>;

// Nothing finished: no change; a session without error: sessions_ok + 1;
// anything else (an error, a panic, an aborted task): sessions_failed + 1.
void tally_session_result(ServerStats& stats, const std::optional<SessionJoinResult>& finished);

}  // namespace tarvo::modbus
