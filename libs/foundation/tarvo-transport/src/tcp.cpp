/*
 * Implements TCP on raw nonblocking sockets that asio only waits on for readiness: outgoing
 * connect, listener bind and accept, reads and writes on a TcpConnection, and wrapping a connected
 * stream into a TcpTransport. Every socket is made or accepted with SOCK_NONBLOCK and
 * SOCK_CLOEXEC. It is held by an FdGuard until asio's assign succeeds, then released, so exactly
 * one owner closes it. TcpListener and TcpConnection keep their state behind shared pointers. A
 * listener created with max_connections gives each accepted connection a semaphore permit, stored
 * in that connection's state. Reads and writes update the connection's TransportStats and pass the
 * bytes moved to the capture tap.
 */
#include "tarvo/transport/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include "io_wait.hpp"
#include "socket_util.hpp"
#include "tarvo/async/semaphore.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/core/os_error.hpp"
#include "tcp_capture.hpp"

namespace tarvo::transport {

namespace detail {
// Closes only a descriptor still held. release() sets -1, so a handed-over descriptor is not
// closed here as well.
FdGuard::~FdGuard() {
  if (fd_ >= 0) ::close(fd_);
}
}  // namespace detail

using detail::FdGuard;
using detail::io_error_with_text;

// ---------------------------------------------------------------------------
// Addresses

std::string socket_addr_text(const SocketAddr& addr) {
  // INET6_ADDRSTRLEN is long enough for either family's address text.
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
  }
  if (addr.storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    if (v6->sin6_scope_id != 0)
      return fmt::format("[{}%{}]:{}", host, v6->sin6_scope_id, ntohs(v6->sin6_port));
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  // Any other address family renders as "unknown".
  return "unknown";
}

namespace {

// Keeps the length the kernel reported, which may be shorter than the storage itself.
SocketAddr from_storage(const sockaddr_storage& ss, socklen_t len) {
  SocketAddr a;
  a.storage = ss;
  a.length = len;
  return a;
}

// asio's assign needs the protocol family that matches the descriptor.
asio::ip::tcp protocol_of(const SocketAddr& a) {
  return a.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
}

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Uses the secs field only, clamped to INT_MAX because setsockopt takes an int.
int keepalive_seconds(const Duration& d) {
  return static_cast<int>(std::min<std::uint64_t>(d.secs, INT_MAX));
}

// Sizes larger than INT_MAX are clamped to INT_MAX for setsockopt.
int buffer_option_value(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

// Errors that accept(2) passes on for one pending connection only; the
// listener itself is fine and the next connection can be taken.
bool is_per_connection_accept_error(int e) {
  // accept4 is retried on these. Any other errno ends the accept and reaches the caller.
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// len goes in as the storage size and comes back as the address length; a failure becomes an Io
// error carrying errno.
Result<SocketAddr, TransportError> local_socket_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return unexpected(TransportError::io(errno));
  return from_storage(ss, len);
}

Result<SocketAddr, TransportError> peer_socket_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return unexpected(TransportError::io(errno));
  return from_storage(ss, len);
}

// ---------------------------------------------------------------------------
// Connect and socket options

asio::awaitable<Result<asio::ip::tcp::socket, TransportError>> connect_tcp(SocketAddr target,
                                                                           TcpConfig config) {
  // The deadline is fixed before the socket exists, so connect_timeout bounds the whole connect,
  // including the readiness wait.
  auto deadline = async::deadline_after(config.connect_timeout);
  auto executor = co_await asio::this_coro::executor;
  // Failures from socket, connect, assign, the wait or the pending SO_ERROR are all reported as
  // ConnectionRefused, with the target and the OS text.
  auto refused = [&](int err) {
    return TransportError::with_text(
        TransportErrorKind::ConnectionRefused,
        fmt::format("connect to {} failed: {}", socket_addr_text(target),
                    core::os_error_text(err)));
  };

  FdGuard fd(::socket(target.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) co_return unexpected(refused(errno));
  // An interrupted connect goes on in the background like one in progress; a
  // second call would only report that it already is.
  const int rc = ::connect(fd.get(), target.data(), target.length);
  // EINPROGRESS is the usual nonblocking result. rc stays nonzero, so the write-readiness wait
  // below runs.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) co_return unexpected(refused(errno));

  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  socket.assign(protocol_of(target), fd.get(), ec);
  // On failure the FdGuard still owns the descriptor and closes it.
  if (ec) co_return unexpected(refused(ec.value()));
  fd.release();  // the socket object owns it now

  // A connect that succeeded at once skips the wait.
  if (rc != 0) {
    auto waited = co_await detail::wait_ready(socket, asio::ip::tcp::socket::wait_write, deadline);
    if (waited.outcome == detail::WaitOutcome::TimedOut)
      co_return unexpected(TransportError::connection_timeout(config.connect_timeout));
    if (waited.outcome == detail::WaitOutcome::Failed)
      co_return unexpected(refused(waited.error.value()));
    // Writability only says that the attempt has ended. SO_ERROR then tells success (0) from a
    // failure; if getsockopt itself fails, its errno is used instead.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
      pending = errno;
    if (pending != 0) co_return unexpected(refused(pending));
  }
  // No socket options are applied here; callers apply them separately.
  co_return std::move(socket);
}

// Only a nodelay failure is an error, reported as InvalidConfiguration. Keep-alive and buffer
// sizes are best effort and ignored when refused.
Result<void, TransportError> apply_tcp_socket_options(int fd, const TcpConfig& config) {
  if (!set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, config.nodelay ? 1 : 0)) {
    return unexpected(TransportError::invalid_configuration(
        fmt::format("failed to set nodelay: {}", core::os_error_text(errno))));
  }
  // Keep-alive only tunes the connection: the first refusal ends this step
  // and nothing fails.
  if (config.keepalive_time || config.keepalive_interval || config.keepalive_retries) {
    // Any keep-alive field turns SO_KEEPALIVE on. Each later option is tried only while all
    // earlier ones succeeded.
    bool ok = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (ok && config.keepalive_time)
      ok = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_seconds(*config.keepalive_time));
    if (ok && config.keepalive_interval)
      ok = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                          keepalive_seconds(*config.keepalive_interval));
    if (ok && config.keepalive_retries)
      set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT,
                     static_cast<int>(std::min<std::uint32_t>(*config.keepalive_retries, INT_MAX)));
  }
  // Buffer sizes are requested only when configured, and a refusal is ignored.
  if (config.send_buffer_size)
    set_int_option(fd, SOL_SOCKET, SO_SNDBUF, buffer_option_value(*config.send_buffer_size));
  if (config.recv_buffer_size)
    set_int_option(fd, SOL_SOCKET, SO_RCVBUF, buffer_option_value(*config.recv_buffer_size));
  return {};
}

// ---------------------------------------------------------------------------
// Listener and its connection limit

struct TcpListener::State {
  asio::ip::tcp::acceptor acceptor;
  SocketAddr local;
  TcpConfig config;
  // Null when max_connections is unset; otherwise it starts with that many permits.
  std::shared_ptr<async::Semaphore> limit;
  // Copied into each connection at accept time, so set_capture affects only later accepts.
  CaptureHubPtr capture;
};

const SocketAddr& TcpListener::local_addr() const { return state_->local; }
const TcpConfig& TcpListener::config() const { return state_->config; }
bool TcpListener::has_connection_limit() const { return state_->limit != nullptr; }
const CaptureHubPtr& TcpListener::capture() const { return state_->capture; }
void TcpListener::set_capture(CaptureHubPtr hub) { state_->capture = std::move(hub); }
// asio's native_handle is not const, hence the const_cast; the acceptor is not modified.
int TcpListener::native_handle() const {
  return const_cast<asio::ip::tcp::acceptor&>(state_->acceptor).native_handle();
}

// Validates the config and rejects non-TCP schemes with UnsupportedProtocol. Then it runs socket,
// SO_REUSEADDR, bind, listen and getsockname in that order. The first failing step returns an Io
// error naming the address, and the guard closes the socket.
asio::awaitable<Result<TcpListener, TransportError>> bind_listener(Endpoint endpoint,
                                                                   TcpConfig config) {
  if (auto valid = validate_tcp_config(config); !valid) co_return unexpected(valid.error());
  if (endpoint.scheme != core::EndpointScheme::Tcp) {
    co_return unexpected(TransportError::with_text(
        TransportErrorKind::UnsupportedProtocol,
        fmt::format("{} does not support stream listen/accept", endpoint.scheme)));
  }
  auto addr = core::endpoint_socket_addr(endpoint);
  if (!addr) co_return unexpected(TransportError::from_endpoint_error(addr.error()));

  auto fail = [&](int err) {
    return io_error_with_text(err, fmt::format("failed to bind TCP listener {}: {}",
                                               socket_addr_text(*addr), core::os_error_text(err)));
  };
  FdGuard fd(::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) co_return unexpected(fail(errno));
  if (!set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) co_return unexpected(fail(errno));
  if (::bind(fd.get(), addr->data(), addr->length) != 0) co_return unexpected(fail(errno));
  if (::listen(fd.get(), 128) != 0) co_return unexpected(fail(errno));
  // The local address is read back after bind, so a requested port 0 reports the port the kernel
  // chose.
  auto local = local_socket_addr(fd.get());
  if (!local) co_return unexpected(fail(local.error().os_error()));

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.assign(protocol_of(*addr), fd.get(), ec);
  if (ec) co_return unexpected(fail(ec.value()));
  fd.release();

  std::shared_ptr<async::Semaphore> limit;
  if (config.max_connections) limit = std::make_shared<async::Semaphore>(*config.max_connections);
  auto state = std::make_shared<TcpListener::State>(
      TcpListener::State{std::move(acceptor), *local, std::move(config), std::move(limit), {}});
  co_return TcpListener(std::move(state));
}

// ---------------------------------------------------------------------------
// Connections

struct TcpConnection::State {
  asio::ip::tcp::socket socket;
  SocketAddr peer;
  SocketAddr local;
  CaptureHubPtr capture;
  // make_connection always passes its own stats object, so this default is not used by connections
  // made here; shared_stats hands out the same object.
  std::shared_ptr<TransportStats> stats = std::make_shared<TransportStats>();
  std::optional<Duration> read_timeout;
  std::optional<Duration> write_timeout;
  // Set only for connections accepted from a limited listener; it keeps one of the listener's
  // slots taken while this state lives.
  std::optional<async::SemaphorePermit> permit;
};

const SocketAddr& TcpConnection::peer_addr() const { return state_->peer; }
const SocketAddr& TcpConnection::local_addr() const { return state_->local; }
const CaptureHubPtr& TcpConnection::capture() const { return state_->capture; }
TransportStats& TcpConnection::stats() const { return *state_->stats; }
std::shared_ptr<TransportStats> TcpConnection::shared_stats() const { return state_->stats; }
const std::optional<Duration>& TcpConnection::read_timeout() const { return state_->read_timeout; }
const std::optional<Duration>& TcpConnection::write_timeout() const {
  return state_->write_timeout;
}
int TcpConnection::native_handle() const { return state_->socket.native_handle(); }

namespace {
TcpConnection make_connection(asio::ip::tcp::socket socket, SocketAddr peer, SocketAddr local,
                              const TcpConfig& config, CaptureHubPtr capture) {
  // Connections built here start without a permit; accept_tcp_connection sets one afterwards.
  auto state = std::make_shared<TcpConnection::State>(TcpConnection::State{
      std::move(socket), peer, local, std::move(capture), std::make_shared<TransportStats>(),
      config.read_timeout, config.write_timeout, std::nullopt});
  return TcpConnection(std::move(state));
}
}  // namespace

// For an already-connected stream, fails with the Io error when getpeername or getsockname fails.
// No socket options are applied and no permit is taken.
Result<TcpConnection, TransportError> new_tcp_connection(asio::ip::tcp::socket stream,
                                                         const TcpConfig& config,
                                                         CaptureHubPtr capture) {
  auto peer = peer_socket_addr(stream.native_handle());
  if (!peer) return unexpected(peer.error());
  auto local = local_socket_addr(stream.native_handle());
  if (!local) return unexpected(local.error());
  return make_connection(std::move(stream), *peer, *local, config, std::move(capture));
}

asio::awaitable<Result<TcpConnection, TransportError>> accept_tcp_connection(TcpListener listener) {
  auto& state = *listener.state();
  std::optional<async::SemaphorePermit> permit;
  if (state.limit) {
    // Waits for a free slot before accepting anything. An empty permit means the semaphore was
    // closed, which ends this accept with ConnectionClosed.
    permit = co_await state.limit->acquire();
    if (!permit) {
      co_return unexpected(TransportError::with_text(TransportErrorKind::ConnectionClosed,
                                                     "TCP listener capacity was closed"));
    }
  }

  sockaddr_storage peer_storage{};
  // peer_len is reset before every accept4 try, because each call overwrites it.
  socklen_t peer_len = 0;
  const int listen_fd = state.acceptor.native_handle();
  // Gives the new descriptor as the count, or -1 with accept4's errno left for io_when_ready.
  auto accept_one = [&]() -> ssize_t {
    for (;;) {
      peer_len = sizeof peer_storage;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer_storage), &peer_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0 || !is_per_connection_accept_error(errno)) return fd;
    }
  };
  auto accepted = co_await detail::io_when_ready(state.acceptor, asio::ip::tcp::acceptor::wait_read,
                                                 std::nullopt, accept_one);
  // Any outcome but Done becomes an Io error.
  if (accepted.outcome != detail::IoOutcome::Done)
    co_return unexpected(TransportError::io(accepted.error));
  const int fd = static_cast<int>(accepted.count);
  // The guard closes the accepted descriptor if options, getsockname or assign fail below.
  FdGuard guard(fd);
  // Options are applied to every accepted socket; a refused nodelay rejects that connection.
  if (auto applied = apply_tcp_socket_options(fd, state.config); !applied)
    co_return unexpected(applied.error());
  auto local = local_socket_addr(fd);
  if (!local) co_return unexpected(local.error());

  // The peer comes from accept4's output, so no getpeername call is needed.
  auto peer = from_storage(peer_storage, peer_len);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  socket.assign(peer.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) co_return unexpected(TransportError::io(ec));
  guard.release();
  auto conn = make_connection(std::move(socket), peer, *local, state.config, state.capture);
  // The permit moves into the connection's state, which holds it from then on.
  conn.state()->permit = std::move(permit);
  co_return conn;
}

// An empty buffer returns 0 at once without touching the socket. A zero-byte recv means the peer
// closed, and becomes ConnectionClosed counted as an error; a timeout is returned without being
// counted.
asio::awaitable<Result<std::size_t, TransportError>> stream_read(TcpConnection conn,
                                                                 std::span<std::uint8_t> buf,
                                                                 ReadStart start) {
  auto& state = *conn.state();
  if (buf.empty()) co_return std::size_t{0};
  std::optional<detail::Clock::time_point> deadline;
  if (state.read_timeout) deadline = async::deadline_after(*state.read_timeout);
  detail::IoResult r;
  // Reactor lets asio receive once ready. The other start calls recv through io_when_ready.
  if (start == ReadStart::Reactor) {
    r = co_await detail::receive_when_ready(state.socket, asio::buffer(buf.data(), buf.size()),
                                            deadline);
  } else {
    const int fd = state.socket.native_handle();
    // The span is captured by value, but it still points into the caller's memory, which must stay
    // valid until the read completes.
    auto receive = [fd, buf] { return ::recv(fd, buf.data(), buf.size(), 0); };
    r = co_await detail::io_when_ready(state.socket, asio::ip::tcp::socket::wait_read, deadline,
                                       receive);
  }
  switch (r.outcome) {
    case detail::IoOutcome::TimedOut:
      co_return unexpected(TransportError::operation_timeout(*state.read_timeout));
    case detail::IoOutcome::Failed:
      state.stats->count_error();
      co_return unexpected(TransportError::io(r.error));
    case detail::IoOutcome::Done:
      break;
  }
  if (r.count == 0) {
    state.stats->count_error();
    co_return unexpected(TransportError::with_text(
        TransportErrorKind::ConnectionClosed,
        fmt::format("peer {} closed connection", socket_addr_text(state.peer))));
  }
  auto count = static_cast<std::size_t>(r.count);
  state.stats->count_received(count);
  // Only the count bytes actually received are captured.
  detail::capture_tcp(state.capture, detail::kReceived, buf.first(count), state.local, state.peer);
  co_return count;
}

namespace {

// What a failed write counts and gives.
TransportError write_failure(TcpConnection::State& state, TransportError error) {
  state.stats->count_error();
  return error;
}

// A send returning 0 for a nonempty remainder would repeat forever, so it ends the write as an Io
// error with errno 0.
TransportError write_accepted_nothing(TcpConnection::State& state) {
  return write_failure(state, detail::io_error_with_text(0, "write accepted no bytes"));
}

// A whole write is one frame of all its bytes, however many sends it took.
Result<void, TransportError> write_finished(TcpConnection::State& state,
                                            std::span<const std::uint8_t> bytes) {
  // An empty write counts and captures nothing. Otherwise the whole span is counted and captured
  // once, including bytes sent by an earlier stream_write_now that returned pending.
  if (!bytes.empty()) {
    state.stats->count_sent(bytes.size());
    detail::capture_tcp(state.capture, detail::kSent, bytes, state.local, state.peer);
  }
  return {};
}

}  // namespace

// Sends without waiting and advances written in place. nullopt means the socket would block:
// written then holds the progress, for stream_write_all to continue from. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
std::optional<Result<void, TransportError>> stream_write_now(const TcpConnection& conn,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::size_t& written) {
  auto& state = *conn.state();
  const int fd = state.socket.native_handle();
  while (written < bytes.size()) {
    const auto a = detail::attempt_io(
        [&] { return ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL); });
    if (a.failed()) {
      if (a.not_ready()) return std::nullopt;
      return unexpected(write_failure(state, TransportError::io(a.error)));
    }
    if (a.count == 0) return unexpected(write_accepted_nothing(state));
    written += static_cast<std::size_t>(a.count);
  }
  return write_finished(state, bytes);
}

// The write deadline covers the whole remainder, not each send. Starting at written resumes a
// write begun by stream_write_now: with 10 bytes and 4 written, it sends the last 6, then counts
// and captures all 10. A timeout is not counted as an error.
asio::awaitable<Result<void, TransportError>> stream_write_all(TcpConnection conn,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::size_t written) {
  auto& state = *conn.state();
  std::optional<detail::Clock::time_point> deadline;
  if (state.write_timeout) deadline = async::deadline_after(*state.write_timeout);
  const int fd = state.socket.native_handle();
  while (written < bytes.size()) {
    auto r = co_await detail::io_when_ready(
        state.socket, asio::ip::tcp::socket::wait_write, deadline,
        [&] { return ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL); });
    switch (r.outcome) {
      case detail::IoOutcome::TimedOut:
        co_return unexpected(TransportError::operation_timeout(*state.write_timeout));
      case detail::IoOutcome::Failed:
        co_return unexpected(write_failure(state, TransportError::io(r.error)));
      case detail::IoOutcome::Done:
        break;
    }
    if (r.count == 0) co_return unexpected(write_accepted_nothing(state));
    written += static_cast<std::size_t>(r.count);
  }
  co_return write_finished(state, bytes);
}

Result<void, TransportError> shutdown_send(const TcpConnection& conn) {
  // ENOTCONN counts as success, since the socket then has no sending side to shut.
  if (::shutdown(conn.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN)
    return unexpected(TransportError::io(errno));
  return {};
}

// Re-registers the socket with another executor's execution context, by releasing the descriptor
// from one asio socket and assigning it to a new one. Nothing happens when both share a context,
// and on any failure the socket stays on its old context without reporting it.
void move_to_executor(const TcpConnection& conn, const asio::any_io_executor& executor) {
  auto& socket = conn.state()->socket;
  if (&asio::query(socket.get_executor(), asio::execution::context) ==
      &asio::query(executor, asio::execution::context))
    return;
  // The protocol is taken from the local address, which has the socket's family.
  auto protocol = conn.state()->local.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  // The first socket of a loop sets up its reactor, which needs descriptors
  // of its own; without them the socket simply stays where it is.
  std::optional<asio::ip::tcp::socket> moved;
  try {
    moved.emplace(executor);
  } catch (const std::system_error&) {
    return;
  }
  std::error_code ec;
  // release gives back the descriptor without closing it, and the old socket no longer refers to
  // it.
  int fd = socket.release(ec);
  if (ec) return;
  moved->assign(protocol, fd, ec);
  if (ec) {
    // Back where it came from; that registration worked before.
    socket.assign(protocol, fd, ec);
    // If even that fails, the descriptor is closed and the connection's socket is left closed.
    if (ec) ::close(fd);
    return;
  }
  socket = std::move(*moved);
}

// The peer address is required. A failing getsockname only leaves the local text "unknown" and no
// local address. Options are applied after both addresses are read, and a refused nodelay fails
// the wrap.
Result<TcpTransport, TransportError> wrap_tcp_stream(asio::ip::tcp::socket stream,
                                                     const Endpoint& endpoint,
                                                     const TcpConfig& config) {
  int fd = stream.native_handle();
  auto peer = peer_socket_addr(fd);
  if (!peer) return unexpected(peer.error());
  auto local = local_socket_addr(fd);
  std::optional<SocketAddr> local_addr;
  std::string local_text = "unknown";
  if (local) {
    local_addr = *local;
    local_text = socket_addr_text(*local);
  }
  std::string endpoint_text = core::format_endpoint(endpoint);
  if (auto applied = apply_tcp_socket_options(fd, config); !applied)
    return unexpected(applied.error());
  return TcpTransport{
      std::move(stream), endpoint, std::move(local_text), std::move(endpoint_text), *peer,
      local_addr,        {}};
}

}  // namespace tarvo::transport
