/*
 * Puts TCP, UDP and serial byte links behind one Transport handle. Its shared State holds the kind
 * tag, the one matching kind record, an async mutex, stats and an optional capture hub.
 * transport_recv and transport_send take the mutex, dispatch to the call for the kind and count
 * the bytes. They release the mutex before handing those bytes to capture. A serial send may raise
 * RTS around its write and wait for the output to drain on the blocking executor, with RtsGuard
 * dropping RTS on any early exit. transport_close half-closes TCP, bounds the serial drain by the
 * shutdown timeout, and then drains the capture hub's sinks.
 */
#include "tarvo/transport/transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "io_wait.hpp"
#include "socket_util.hpp"
#include "tarvo/async/mutex.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/core/os_error.hpp"
#include "tcp_capture.hpp"

namespace tarvo::transport {

namespace {

struct TcpKind {
  TcpTransport tcp;
  std::string link_text;  // "{local} -> {peer}"
};

struct UdpKind {
  asio::ip::udp::socket socket;
  SocketAddr address;
  std::string address_text;
  // When true, recv and send are used. Otherwise receives use recvfrom and sends go to remote with
  // sendto.
  bool connected = false;
  // The sendto target of an unconnected socket; without it, sends fail with NotConnected.
  std::optional<SocketAddr> remote;
};

struct SerialKind {
  std::string path;
  asio::posix::stream_descriptor port;
  asio::any_io_executor blocking;  // where drains run
  SerialConfig config;
  // Bounds the drain that transport_close waits for.
  Duration shutdown_timeout;
  // Used for RTS, drain and flush; when none is given it is descriptor_line_control over the
  // port's descriptor.
  std::shared_ptr<LineControl> line;
  std::string link_text;  // "serial://{}"
  LineClaimsPtr claims;   // where the open recorded the exclusive mode it turned on
};

}  // namespace

struct Transport::State {
  // Only the optional matching this tag is filled, and the per-kind code reads it without
  // checking.
  TransportKind kind;
  // One lock serves receives, sends and close alike. While a receive waits for data, no send on
  // the same transport proceeds.
  async::AsyncMutex mutex;
  TransportStats stats;
  CaptureHubPtr capture;
  std::optional<TcpKind> tcp;
  std::optional<UdpKind> udp;
  std::optional<SerialKind> serial;

  // The port's descriptor closes with the last handle (a drain under way on
  // the blocking pool holds one), wherever the line ends: a stop, a failure
  // after the open, a line that went away. Its claim is given up first.
  ~State() {
    // The claim is let go only while the port is still open and claims were recorded.
    if (serial && serial->claims && serial->port.is_open()) {
      serial->claims->let_go(serial->port.native_handle());
    }
  }
};

TransportKind Transport::kind() const { return state_->kind; }
TransportStats& Transport::stats() const { return state_->stats; }
const CaptureHubPtr& Transport::capture() const { return state_->capture; }
const std::string& Transport::serial_path() const {
  // Non-serial transports return this shared empty string.
  static const std::string empty;
  return state_->serial ? state_->serial->path : empty;
}
const SerialConfig* Transport::serial_config() const {
  return state_->serial ? &state_->serial->config : nullptr;
}

Transport make_tcp_transport(TcpTransport tcp, CaptureHubPtr capture) {
  auto st = std::make_shared<Transport::State>();
  st->kind = TransportKind::Tcp;
  st->capture = std::move(capture);
  // The link text is built once here as "local -> peer" and reused for every received chunk.
  std::string link = fmt::format("{} -> {}", tcp.local_text, socket_addr_text(tcp.peer_addr));
  st->tcp.emplace(TcpKind{std::move(tcp), std::move(link)});
  return Transport(std::move(st));
}

Transport make_udp_transport(asio::ip::udp::socket socket, SocketAddr address, bool connected,
                             std::optional<SocketAddr> remote, CaptureHubPtr capture) {
  auto st = std::make_shared<Transport::State>();
  st->kind = TransportKind::Udp;
  st->capture = std::move(capture);
  // The same address text serves both as source and as link text in capture records.
  std::string text = socket_addr_text(address);
  st->udp.emplace(UdpKind{std::move(socket), address, std::move(text), connected, remote});
  return Transport(std::move(st));
}

Transport make_serial_transport(async::Runtime& runtime, const asio::any_io_executor& executor,
                                SerialPort port, std::string path, SerialConfig config,
                                Duration shutdown_timeout, CaptureHubPtr capture,
                                std::shared_ptr<LineControl> line) {
  auto st = std::make_shared<Transport::State>();
  st->kind = TransportKind::Serial;
  st->capture = std::move(capture);
  // What may throw comes first: until release() the port keeps the
  // descriptor, and closes it and lets its claim go, should anything throw.
  if (!line) line = descriptor_line_control(port.native_handle());
  std::string link = fmt::format("serial://{}", path);
  // The stream_descriptor registers the same descriptor number with the executor, and from here it
  // is the one that holds it.
  asio::posix::stream_descriptor registered(executor, port.native_handle());
  LineClaimsPtr claims = port.claims();
  (void)port.release();
  st->serial.emplace(SerialKind{std::move(path), std::move(registered), runtime.blocking_executor(),
                                std::move(config), shutdown_timeout, std::move(line),
                                std::move(link), std::move(claims)});
  return Transport(std::move(st));
}

// LineControl reports 0 or an errno value; a nonzero value becomes SerialConfiguration naming the
// path.
Result<void, TransportError> set_rts(LineControl& line, const std::string& path, bool level) {
  int err = line.set_rts(level);
  if (err == 0) return {};
  return unexpected(TransportError::with_text(
      TransportErrorKind::SerialConfiguration,
      fmt::format("set RTS on {} failed: {}", path, core::os_error_text(err))));
}

namespace {

using detail::WaitOutcome;

// Drains the port's output on the blocking pool: 0 or an errno value, or
// nothing when the deadline came first (a drain that ended as it passed
// still counts). The job keeps the transport's state
// (and with it the descriptor) alive, so an abandoned drain never touches a
// closed or reused descriptor.
asio::awaitable<std::optional<int>> drain_output(
    std::shared_ptr<Transport::State> keep, std::optional<detail::Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;
  // A capacity of 1 lets the single try_send complete even after the waiter has given up at its
  // deadline.
  auto done = std::make_shared<Channel>(executor, 1);
  // The posted job holds keep, so the state and descriptor outlive an abandoned wait.
  asio::post(keep->serial->blocking, [keep, done]() mutable {
    int rc = keep->serial->line->drain();
    // Let go of the port before the drain is reported: a close that has
    // returned must leave nothing of ours holding the line (and its lock).
    keep.reset();
    done->try_send(std::error_code{}, rc);
  });
  if (!deadline) {
    // Without a deadline it waits for the drain however long it takes.
    auto rc = co_await done->async_receive(asio::use_awaitable);  // throws when cancelled
    co_return rc;
  }
  auto got =
      co_await async::until_deadline(*deadline, done->async_receive(asio::experimental::deferred));
  // until_deadline gives none when the deadline passed first.
  if (!got) co_return std::nullopt;
  auto [receive_ec, rc] = *got;
  // A channel error is returned as its errno value, in the same form as a drain result.
  if (receive_ec) co_return receive_ec.value();
  co_return rc;
}

// Drops RTS on every way out of a send once it was raised: a failed write or
// drain, or a cancelled send, must not leave the line asserted.
class RtsGuard {
 public:
  // Constructed unarmed; arm() installs the line once RTS is actually raised.
  explicit RtsGuard(LineControl* line) : line_(line) {}
  ~RtsGuard() {
    if (line_) line_->set_rts(false);
  }
  RtsGuard(const RtsGuard&) = delete;
  RtsGuard& operator=(const RtsGuard&) = delete;
  void arm(LineControl* line) { line_ = line; }
  void disarm() { line_ = nullptr; }

 private:
  LineControl* line_;
};

TransportError io_from(const std::error_code& ec) { return TransportError::io(ec); }

// A kind's name in texts, indexed by the kind's number.
constexpr const char* kKindLabels[] = {"tcp", "udp", "serial"};
// Ties the array to the enum: Serial must be the last kind, and the labels must follow the enum's
// order.
static_assert(static_cast<std::size_t>(TransportKind::Serial) + 1 == std::size(kKindLabels));

const char* kind_label(TransportKind kind) { return kKindLabels[static_cast<std::size_t>(kind)]; }

// --- receive and send ----------------------------------------------------

// One system call made when `object` is ready: its count, or a failure counted
// as an error (an Io error, or the SerialTimeout `timeout` gives when the
// deadline passes first).
template <class Waitable, class WaitType, class Call, class Timeout>
asio::awaitable<Result<std::size_t, TransportError>> io_counted(
    Transport::State& st, Waitable& object, WaitType type,
    std::optional<detail::Clock::time_point> deadline, Call call, Timeout timeout) {
  // Done returns the count, including 0, and callers decide what 0 means. A timeout and a failure
  // are both counted as errors.
  auto r = co_await detail::io_when_ready(object, type, deadline, std::move(call));
  switch (r.outcome) {
    case detail::IoOutcome::Done:
      co_return static_cast<std::size_t>(r.count);
    case detail::IoOutcome::TimedOut:
      st.stats.count_error();
      co_return unexpected(timeout());
    case detail::IoOutcome::Failed:
      break;
  }
  st.stats.count_error();
  co_return unexpected(io_from(r.error));
}

// Readiness waits without a deadline never time out.
TransportError no_timeout() { return TransportError::io(ETIMEDOUT); }

asio::awaitable<Result<std::size_t, TransportError>> tcp_recv(Transport::State& st,
                                                              std::span<std::uint8_t> buf) {
  auto& k = *st.tcp;
  // Bytes already held in read_ahead are served first, up to the buffer size, with no system call.
  // With 10 held and a 4-byte buffer, it returns 4 and leaves 6.
  if (!k.tcp.read_ahead.empty()) {
    std::size_t n = std::min(buf.size(), k.tcp.read_ahead.size());
    std::copy_n(k.tcp.read_ahead.begin(), n, buf.begin());
    k.tcp.read_ahead.erase(k.tcp.read_ahead.begin(), k.tcp.read_ahead.begin() + n);
    co_return n;
  }
  const int fd = k.tcp.stream.native_handle();
  auto n = co_await io_counted(
      st, k.tcp.stream, asio::ip::tcp::socket::wait_read, std::nullopt,
      [&] { return ::recv(fd, buf.data(), buf.size(), 0); }, no_timeout);
  // A zero return on a stream means the peer closed. Because the result is then an error,
  // transport_recv adds no received count.
  if (n && *n == 0) {
    st.stats.count_error();
    co_return unexpected(TransportError::with_text(
        TransportErrorKind::ConnectionClosed,
        fmt::format("peer {} closed connection", socket_addr_text(k.tcp.peer_addr))));
  }
  co_return n;
}

asio::awaitable<Result<std::size_t, TransportError>> udp_recv(Transport::State& st,
                                                              std::span<std::uint8_t> buf) {
  auto& k = *st.udp;
  const int fd = k.socket.native_handle();
  auto receive = [&]() -> ssize_t {
    if (k.connected) return ::recv(fd, buf.data(), buf.size(), 0);
    // The sender's address is read and dropped: the transport keeps no
    // record of senders.
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  };
  // A zero-length datagram returns 0 as a success, unlike TCP and serial.
  auto n = co_await io_counted(st, k.socket, asio::ip::udp::socket::wait_read, std::nullopt,
                               receive, no_timeout);
  co_return n;
}

asio::awaitable<Result<std::size_t, TransportError>> serial_recv(Transport::State& st,
                                                                 std::span<std::uint8_t> buf) {
  auto& k = *st.serial;
  const int fd = k.port.native_handle();
  auto timeout = [&] {
    return TransportError::with_text(
        TransportErrorKind::SerialTimeout,
        fmt::format("read timeout after {} on {}", k.config.read_timeout, k.path));
  };
  // The read deadline starts fresh on each call, from read_timeout.
  auto n = co_await io_counted(
      st, k.port, asio::posix::stream_descriptor::wait_read,
      async::deadline_after(k.config.read_timeout),
      [&] { return ::read(fd, buf.data(), buf.size()); }, timeout);
  if (n && *n == 0) {
    st.stats.count_error();
    co_return unexpected(TransportError::with_text(TransportErrorKind::ConnectionClosed,
                                                   fmt::format("serial port {} closed", k.path)));
  }
  co_return n;
}

template <class Waitable, class WaitType, class SendOnce>
asio::awaitable<Result<std::size_t, TransportError>> send_when_writable(Transport::State& st,
                                                                        Waitable& object,
                                                                        WaitType type,
                                                                        SendOnce send_once) {
  auto n = co_await io_counted(st, object, type, std::nullopt, std::move(send_once), no_timeout);
  co_return n;
}

// Takes the shared state so a drain job can keep it alive. With RTS control, the order is: raise
// RTS, optional delay, one write that may be partial, drain, delay, drop RTS. The count returned
// is what that one write accepted.
asio::awaitable<Result<std::size_t, TransportError>> serial_send(
    std::shared_ptr<Transport::State> keep, std::span<const std::uint8_t> bytes) {
  auto& st = *keep;
  auto& k = *st.serial;
  const bool rts = k.config.rts_control.has_value();
  const auto delay = k.config.rts_delay;
  // Unarmed until RTS is raised, so a failure to raise it triggers no drop.
  RtsGuard guard(nullptr);
  if (rts) {
    if (auto raised = set_rts(*k.line, k.path, true); !raised) co_return unexpected(raised.error());
    guard.arm(k.line.get());
    if (delay) co_await async::sleep_for(delay->to_chrono());
  }
  int fd = k.port.native_handle();
  auto written =
      co_await send_when_writable(st, k.port, asio::posix::stream_descriptor::wait_write,
                                  [&] { return ::write(fd, bytes.data(), bytes.size()); });
  if (!written) co_return unexpected(written.error());
  if (rts) {
    auto drained = co_await drain_output(keep, std::nullopt);
    // A drain failure returns with RTS still set, so the guard's destructor drops it.
    if (drained && *drained != 0) {
      st.stats.count_error();
      co_return unexpected(TransportError::io(*drained));
    }
    if (delay) co_await async::sleep_for(delay->to_chrono());
    // Disarmed before the explicit drop, so RTS is dropped once and a failed drop reports its own
    // error.
    guard.disarm();
    if (auto dropped = set_rts(*k.line, k.path, false); !dropped)
      co_return unexpected(dropped.error());
  }
  co_return *written;
}

}  // namespace

asio::awaitable<Result<std::size_t, TransportError>> transport_recv(Transport transport,
                                                                    std::span<std::uint8_t> buf) {
  auto st = transport.state();
  // An empty buffer returns 0 except for UDP, where the receive still takes a datagram from the
  // socket.
  if (buf.empty() && st->kind != TransportKind::Udp) co_return std::size_t{0};
  auto lock = co_await st->mutex.lock();
  Result<std::size_t, TransportError> r = std::size_t{0};
  switch (st->kind) {
    case TransportKind::Tcp:
      r = co_await tcp_recv(*st, buf);
      break;
    case TransportKind::Udp:
      r = co_await udp_recv(*st, buf);
      break;
    case TransportKind::Serial:
      r = co_await serial_recv(*st, buf);
      break;
  }
  // Counted under the lock. Capture runs after unlock, so sinks do not hold up other receives or
  // sends.
  if (r) st->stats.count_received(*r);
  lock.unlock();
  if (r && *r > 0 && st->capture) {
    auto got = buf.first(*r);
    switch (st->kind) {
      case TransportKind::Tcp:
        detail::capture_transport_record(st->capture, detail::kReceived, got, "tcp",
                                         st->tcp->tcp.endpoint_text, &st->tcp->link_text);
        break;
      case TransportKind::Udp:
        detail::capture_transport_record(st->capture, detail::kReceived, got, "udp",
                                         st->udp->address_text, &st->udp->address_text);
        break;
      case TransportKind::Serial:
        detail::capture_transport_record(st->capture, detail::kReceived, got, "serial",
                                         st->serial->path, &st->serial->link_text);
        break;
    }
  }
  co_return r;
}

asio::awaitable<Result<std::size_t, TransportError>> transport_send(
    Transport transport, std::span<const std::uint8_t> bytes) {
  auto st = transport.state();
  auto lock = co_await st->mutex.lock();
  Result<std::size_t, TransportError> r = std::size_t{0};
  switch (st->kind) {
    case TransportKind::Tcp: {
      auto& sock = st->tcp->tcp.stream;
      int fd = sock.native_handle();
      r = co_await send_when_writable(*st, sock, asio::ip::tcp::socket::wait_write, [&] {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      });
      break;
    }
    case TransportKind::Udp: {
      auto& k = *st->udp;
      int fd = k.socket.native_handle();
      if (k.connected) {
        r = co_await send_when_writable(*st, k.socket, asio::ip::udp::socket::wait_write, [&] {
          return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        });
      } else if (k.remote) {
        // The remote address is copied before the wait, and the send lambda uses that copy.
        const SocketAddr to = *k.remote;
        r = co_await send_when_writable(*st, k.socket, asio::ip::udp::socket::wait_write, [&] {
          return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(), to.length);
        });
      } else {
        // Counted as an error like other send failures, though no system call was made.
        st->stats.count_error();
        r = unexpected(
            TransportError::with_text(TransportErrorKind::NotConnected,
                                      "UDP socket is neither connected nor has a remote address"));
      }
      break;
    }
    case TransportKind::Serial:
      r = co_await serial_send(st, bytes);
      break;
  }
  // Counts what this call accepted, which may be fewer bytes than were passed.
  if (r) st->stats.count_sent(*r);
  lock.unlock();
  if (r && *r > 0 && st->capture) {
    auto sent = bytes.first(*r);
    switch (st->kind) {
      case TransportKind::Tcp:
        detail::capture_transport_record(st->capture, detail::kSent, sent, "tcp",
                                         st->tcp->tcp.endpoint_text, nullptr);
        break;
      case TransportKind::Udp:
        detail::capture_transport_record(st->capture, detail::kSent, sent, "udp",
                                         st->udp->address_text, nullptr);
        break;
      case TransportKind::Serial:
        detail::capture_transport_record(st->capture, detail::kSent, sent, "serial",
                                         st->serial->path, nullptr);
        break;
    }
  }
  co_return r;
}

asio::awaitable<Result<void, TransportError>> transport_send_all(
    Transport transport, std::span<const std::uint8_t> bytes) {
  // Each transport_send takes the lock anew, so other sends may interleave between the pieces. A
  // zero count ends the loop as ConnectionClosed, e.g. "zero-byte udp write".
  while (!bytes.empty()) {
    auto n = co_await transport_send(transport, bytes);
    if (!n) co_return unexpected(std::move(n.error()));
    if (*n == 0) {
      co_return unexpected(TransportError::with_text(
          TransportErrorKind::ConnectionClosed,
          fmt::format("zero-byte {} write", kind_label(transport.kind()))));
    }
    bytes = bytes.subspan(*n);
  }
  co_return Result<void, TransportError>{};
}

asio::awaitable<Result<void, TransportError>> transport_close(Transport transport) {
  auto st = transport.state();
  auto lock = co_await st->mutex.lock();
  switch (st->kind) {
    case TransportKind::Tcp:
      // Only the sending side is shut; the descriptor stays open until the state is destroyed.
      // ENOTCONN counts as success.
      if (::shutdown(st->tcp->tcp.stream.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN)
        co_return unexpected(TransportError::io(errno));
      break;
    case TransportKind::Udp:
      break;
    case TransportKind::Serial: {
      // With flow control on and the line held the output never drains:
      // bound the wait, then discard what is left so that a stop can finish.
      auto& k = *st->serial;
      auto drained = co_await drain_output(st, async::deadline_after(k.shutdown_timeout));
      if (!drained) {
        // Discards the output left after the timeout, then reports ETIMEDOUT.
        k.line->flush_output();
        co_return unexpected(detail::io_error_with_text(
            ETIMEDOUT,
            fmt::format("flush on close: output not drained within {}", k.shutdown_timeout)));
      }
      if (*drained != 0) {
        co_return unexpected(detail::io_error_with_text(
            *drained, fmt::format("flush on close: {}", core::os_error_text(*drained))));
      }
      break;
    }
  }
  // Reached only after the kind's step succeeded; the lock is still held while sinks finish.
  if (st->capture) co_await detail::capture_drain_hub(st->capture);
  co_return Result<void, TransportError>{};
}

}  // namespace tarvo::transport
