// Opening transports by endpoint, and the TCP and UDP kinds of the byte
// transport, on loopback addresses and pseudo-terminals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/transport/endpoint.hpp"
#include "tarvo/transport/open.hpp"
#include "tarvo/transport/udp.hpp"

namespace tarvo::transport {
namespace {

using namespace std::chrono_literals;

// Views the string's bytes as uint8_t without copying, so the span is valid only while the string
// lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A UDP socket of the test's own on 127.0.0.1.
struct UdpPeer {
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A two-second receive timeout makes a missing datagram show up as "<nothing>" instead of
    // hanging the test.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd); }
  // Reports the sender's address through from, so a test can reply to whichever port the transport
  // sent from.
  std::string receive(sockaddr_in* from = nullptr) {
    char buf[256];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = a;
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<std::size_t>(n));
  }
  void send_to(const sockaddr_in& to, const std::string& s) {
    ::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Owned by the peer and closed in the destructor; port is in host byte order.
  int fd;
  std::uint16_t port;
};

class OpenTest : public ::testing::Test {
 protected:
  // Parses a URI, and a failed parse is reported together with the URI text.
  Endpoint ep(const std::string& uri) {
    auto e = parse_endpoint(uri);
    EXPECT_TRUE(e.has_value()) << uri;
    return *e;
  }
  // Runs open_transport to completion on this fixture's runtime, with the default configuration
  // unless one is given.
  Result<Transport, TransportError> open(const std::string& uri,
                                         TransportConfig config = TransportConfig{}) {
    return async::block_on(rt, open_transport(rt, ep(uri), std::move(config)));
  }
  // Blocks until one receive finishes, returning the byte count or the transport's error.
  Result<std::size_t, TransportError> recv(Transport t, std::span<std::uint8_t> buf) {
    return async::block_on(rt, transport_recv(t, buf));
  }
  Result<std::size_t, TransportError> send(Transport t, const std::string& s) {
    return async::block_on(rt, transport_send(t, bytes_of(s)));
  }

  // One runtime shared by every helper, so sockets and transports opened in a test all belong to
  // it.
  async::Runtime rt;
};

// Each configuration changes a single field from its default, so each case has exactly one reason
// to be refused.
TEST_F(OpenTest, RefusalsBeforeAnythingIsOpened) {
  TransportConfig no_shutdown;
  no_shutdown.shutdown_timeout = Duration{};
  TransportConfig mismatched;
  mismatched.connect_timeout = Duration::from_secs(3);
  TransportConfig bad_serial;
  bad_serial.serial.write_timeout = Duration{};
  struct Case {
    std::string uri;
    TransportConfig config;
    std::string message;
  };
  // The third case pairs the can scheme with a bad config and gets the configuration error, so the
  // configuration is checked before the scheme is refused. The mismatch case sets only the
  // top-level connect timeout, leaving the TCP one at its default.
  const Case cases[] = {
      {"can://can0", TransportConfig{},
       "unsupported protocol: can is frame-oriented; use the CanIo path instead of byte-stream "
       "Transport"},
      {"slcan:///dev/ttyUSB9", TransportConfig{},
       "unsupported protocol: slcan is frame-oriented; use the CanIo path instead of byte-stream "
       "Transport"},
      // The whole configuration is checked whatever the scheme.
      {"can://can0", no_shutdown, "invalid configuration: shutdown timeout must be non-zero"},
      {"tcp://127.0.0.1:1", mismatched,
       "invalid configuration: top-level and TCP connect timeouts must match; use "
       "with_connect_timeout or with_tcp"},
      {"udp://127.0.0.1:1", bad_serial,
       "invalid configuration: serial read and write timeouts must be non-zero"},
      {"udp://localhost:1", TransportConfig{}, "invalid endpoint URI: cannot parse IP: localhost"},
  };
  // No case may open anything. A UDP host name fails because the address must be a numeric IP.
  for (const auto& c : cases) {
    auto r = open(c.uri, c.config);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The listener binds port 0, and local_addr gives the port the kernel chose.
TEST_F(OpenTest, TcpClientByNameOrLiteralCarriesBytesAndCloses) {
  auto listener = async::block_on(rt, bind_listener(ep("tcp://127.0.0.1:0"), TcpConfig{}));
  ASSERT_TRUE(listener.has_value());
  const std::string port = std::to_string(listener->local_addr().port());

  // "localhost" may resolve to ::1 first, where nobody listens: the next
  // address is tried.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // Labels any failure with the host being tried, since both iterations run the same checks.
    SCOPED_TRACE(host);
    auto t = open("tcp://" + host + ":" + port);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->kind(), TransportKind::Tcp);
    auto conn = async::block_on(rt, accept_tcp_connection(*listener));
    ASSERT_TRUE(conn.has_value());

    ASSERT_TRUE(send(*t, "ping").has_value());
    std::array<std::uint8_t, 8> buf{};
    auto got = async::block_on(rt, stream_read(*conn, buf));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 4u);
    ASSERT_TRUE(async::block_on(rt, stream_write_all(*conn, bytes_of("pong"))).has_value());
    auto back = recv(*t, buf);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *back), "pong");
    // One send of "ping" counts as one frame; the four received bytes are "pong".
    EXPECT_EQ(t->stats().frames_sent.load(), 1u);
    EXPECT_EQ(t->stats().bytes_received.load(), 4u);

    // Closing shuts the sending side: the server sees the end of the stream.
    ASSERT_TRUE(async::block_on(rt, transport_close(*t)).has_value());
    // After transport_close shuts the sending side, the server's read reports ConnectionClosed.
    auto end = async::block_on(rt, stream_read(*conn, buf));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), TransportErrorKind::ConnectionClosed);

    // And the other way round.
    ASSERT_TRUE(shutdown_send(*conn).has_value());
    // A receive that finds the stream ended fails and is counted in errors. Each host gets a fresh
    // transport, so the count is 1 in both iterations.
    auto closed = recv(*t, buf);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(),
              "connection closed: peer 127.0.0.1:" + port + " closed connection");
    EXPECT_EQ(t->stats().errors.load(), 1u);
  }
}

TEST_F(OpenTest, TcpClientFailuresNameTheirTarget) {
  // The .invalid domain never resolves. Only the message's prefix is compared, because the
  // resolver's own wording varies.
  auto unresolved = open("tcp://tarvo-no-such-host.invalid:502");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().kind(), TransportErrorKind::ConnectionRefused);
  EXPECT_EQ(unresolved.error().message().rfind(
                "connection refused: DNS lookup for tarvo-no-such-host.invalid:502 failed: ", 0),
            0u)
      << unresolved.error().message();

  auto listener = async::block_on(rt, bind_listener(ep("tcp://127.0.0.1:0"), TcpConfig{}));
  const std::string port = std::to_string(listener->local_addr().port());
  *listener = TcpListener(nullptr);  // nobody listens there any more
  auto refused = open("tcp://127.0.0.1:" + port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connection refused: connect to 127.0.0.1:" + port +
                                           " failed: Connection refused (os error 111)");
}

// Linger on with a zero timeout makes the server's close send a reset. The test process surviving
// the send shows that writing to the reset socket raises no SIGPIPE.
TEST_F(OpenTest, TcpSendToAGonePeerFailsWithoutASignal) {
  auto listener = async::block_on(rt, bind_listener(ep("tcp://127.0.0.1:0"), TcpConfig{}));
  auto t = open("tcp://127.0.0.1:" + std::to_string(listener->local_addr().port()));
  ASSERT_TRUE(t.has_value());
  {
    auto conn = async::block_on(rt, accept_tcp_connection(*listener));
    ASSERT_TRUE(conn.has_value());
    linger lg{1, 0};
    setsockopt(conn->native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }  // reset by the server side
  // Gives the reset time to reach the client before the first send.
  std::this_thread::sleep_for(50ms);
  auto r = send(*t, "x");
  // A send can still succeed before the reset is seen locally, so a second send is made to get the
  // failure.
  if (r) r = send(*t, "x");  // the first may still be taken before the reset is seen
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TransportErrorKind::Io);
  EXPECT_GE(t->stats().errors.load(), 1u);
  // The peer reset: shutting down reports not-connected, which is success.
  EXPECT_TRUE(async::block_on(rt, transport_close(*t)).has_value());
}

// The transport is wrapped with an endpoint text that is not the real peer's, showing
// endpoint_text is taken from the given endpoint.
TEST_F(OpenTest, TcpReceiveServesTheReadAheadBufferFirst) {
  auto listener = async::block_on(rt, bind_listener(ep("tcp://127.0.0.1:0"), TcpConfig{}));
  auto target =
      endpoint_socket_addr(ep("tcp://127.0.0.1:" + std::to_string(listener->local_addr().port())));
  auto stream = async::block_on(rt, connect_tcp(*target, TcpConfig{}));
  ASSERT_TRUE(stream.has_value());
  auto wrapped = wrap_tcp_stream(std::move(*stream), ep("tcp://127.0.0.1:1"), TcpConfig{});
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->endpoint_text, "tcp://127.0.0.1:1");
  EXPECT_NE(wrapped->local_text, "unknown");
  wrapped->read_ahead = {'a', 'b', 'c', 'd', 'e', 'f'};
  // Nothing is ever written on the socket, so both receives finishing shows they were served from
  // read_ahead.
  auto t = make_tcp_transport(std::move(*wrapped), nullptr);

  std::array<std::uint8_t, 4> buf{};
  // The 4-byte buffer takes "abcd" first; the next receive returns the remaining "ef", two bytes,
  // without waiting for more.
  auto first = recv(t, buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *first), "abcd");
  auto rest = recv(t, buf);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *rest), "ef");
}

// The peer's unicast address is opened with multicast=true, and the open still succeeds.
TEST_F(OpenTest, UdpDatagramsKeepTheirBoundsEmptyOrCut) {
  UdpPeer peer;
  auto t = open("udp://127.0.0.1:" + std::to_string(peer.port) + "?multicast=true");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->kind(), TransportKind::Udp);

  ASSERT_TRUE(send(*t, "hello").has_value());
  sockaddr_in from{};
  // The transport's source address is loopback, and the replies below go back to that address and
  // port.
  EXPECT_EQ(peer.receive(&from), "hello");
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);

  // These three datagrams test edge cases: an empty one, one longer than the buffer, and a short
  // one.
  peer.send_to(from, "");
  peer.send_to(from, "0123456789");
  peer.send_to(from, "xy");
  std::array<std::uint8_t, 4> buf{};
  auto empty = recv(*t, buf);
  ASSERT_TRUE(empty.has_value());
  // An empty datagram is delivered as a zero-length receive, not as the end of the transport.
  EXPECT_EQ(*empty, 0u);
  auto cut = recv(*t, buf);
  ASSERT_TRUE(cut.has_value());
  // A 10-byte datagram in a 4-byte buffer yields "0123". The rest is dropped, since the next
  // receive gets "xy".
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *cut), "0123");
  auto next = recv(*t, buf);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *next), "xy");
  EXPECT_EQ(t->stats().frames_received.load(), 3u);
  // Bytes count what was delivered, 0 + 4 + 2 = 6, not the 12 bytes sent.
  EXPECT_EQ(t->stats().bytes_received.load(), 6u);
  EXPECT_EQ(t->stats().errors.load(), 0u);
  EXPECT_TRUE(async::block_on(rt, transport_close(*t)).has_value());
}

// Binding each family's wildcard gets a port from the kernel, and a remote of either family opens.
TEST_F(OpenTest, UdpBindsTheWildcardOfTheRemoteFamily) {
  for (const std::string remote : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(remote);
    auto local = remote == "[::1]" ? "udp://[::]:0" : "udp://0.0.0.0:0";
    auto bound = bind_udp(rt.executor(), ep(local), UdpConfig{});
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    EXPECT_EQ(bound->local.is_v6(), remote == "[::1]");
    EXPECT_NE(bound->local.port(), 0);
    auto t = open("udp://" + remote + ":9");
    ASSERT_TRUE(t.has_value()) << t.error().message();
  }
}

// With no connected socket and no remote address, every send is refused and the errors counter
// goes up each time: 1, then 2.
TEST_F(OpenTest, UdpSendWithoutAnyDestinationIsRefusedAndCounted) {
  auto bound = bind_udp(rt.executor(), ep("udp://127.0.0.1:0"), UdpConfig{});
  ASSERT_TRUE(bound.has_value());
  auto t = make_udp_transport(std::move(bound->socket), bound->local, false, std::nullopt, nullptr);
  for (int i = 1; i <= 2; ++i) {
    auto r = send(t, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "not connected: UDP socket is neither connected nor has a remote address");
    EXPECT_EQ(t.stats().errors.load(), static_cast<std::uint64_t>(i));
  }

  // With a remote address the datagram goes there; receiving takes any sender.
  UdpPeer peer;
  auto to = endpoint_socket_addr(ep("udp://127.0.0.1:" + std::to_string(peer.port)));
  auto b2 = bind_udp(rt.executor(), ep("udp://127.0.0.1:0"), UdpConfig{});
  // Given a remote address, sends go there even though the socket is not connected.
  auto t2 = make_udp_transport(std::move(b2->socket), b2->local, false, *to, nullptr);
  ASSERT_TRUE(send(t2, "to remote").has_value());
  sockaddr_in from{};
  EXPECT_EQ(peer.receive(&from), "to remote");
  peer.send_to(from, "back");
  std::array<std::uint8_t, 8> buf{};
  auto got = recv(t2, buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 4u);
}

// Each option set in the UdpConfig must be visible on the socket through getsockopt, and the
// socket is close-on-exec.
TEST_F(OpenTest, UdpOptionsAndMulticastRefusals) {
  UdpConfig config;
  config.broadcast = true;
  config.multicast_ttl = 7;
  config.multicast_loop = false;
  auto bound = bind_udp(rt.executor(), ep("udp://127.0.0.1:0"), config);
  ASSERT_TRUE(bound.has_value());
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(bound->socket.native_handle(), level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_EQ(opt(IPPROTO_IP, IP_MULTICAST_TTL), 7);
  EXPECT_EQ(opt(IPPROTO_IP, IP_MULTICAST_LOOP), 0);
  EXPECT_TRUE(fcntl(bound->socket.native_handle(), F_GETFD) & FD_CLOEXEC);

  // A local address binds, and the join itself is then refused.
  auto not_group = bind_udp(rt.executor(), ep("udp://127.0.0.1:0?multicast=true"), UdpConfig{});
  ASSERT_FALSE(not_group.has_value());
  EXPECT_EQ(not_group.error().message(),
            "invalid configuration: failed to join multicast group: Invalid argument (os error "
            "22)");
  auto v6 = bind_udp(rt.executor(), ep("udp://[::1]:0?multicast=true"), UdpConfig{});
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().message(), "invalid endpoint URI: ::1 is not a multicast address");

  // A port in use.
  const std::string port = std::to_string(bound->local.port());
  auto taken = bind_udp(rt.executor(), ep("udp://127.0.0.1:" + port), UdpConfig{});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "I/O error: failed to bind UDP 127.0.0.1:" + port +
                                         ": Address already in use (os error 98)");
}

// Each test gets a new pseudo-terminal pair.
class OpenSerialTest : public OpenTest {
 protected:
  testing::PtyPair pty;
};

// A URI without a query gives exactly the default SerialConfig.
TEST_F(OpenSerialTest, AQueryWithoutKeysOpensTheDefaultLine) {
  auto t = open("serial://" + pty.path());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->kind(), TransportKind::Serial);
  EXPECT_EQ(t->serial_path(), pty.path());
  const SerialConfig* c = t->serial_config();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, SerialConfig{});

  // The com scheme also opens a serial line. A second open is refused while the first transport
  // holds the exclusive lock.
  auto tuned = open("com://" + pty.path() + "?baud=19200&read_timeout=250&multicast=true");
  // The first transport still holds the port.
  ASSERT_FALSE(tuned.has_value());
  EXPECT_EQ(tuned.error().message(),
            "serial port open failed: open " + pty.path() +
                " failed: Unable to acquire exclusive lock on serial port");
  *t = Transport(nullptr);  // dropping the last handle releases the port
  // Succeeds once the first transport's handle is dropped, and the query's baud and read_timeout
  // are applied.
  tuned = open("com://" + pty.path() + "?baud=19200&read_timeout=250&multicast=true");
  ASSERT_TRUE(tuned.has_value()) << tuned.error().message();
  EXPECT_EQ(tuned->serial_config()->baud, 19200u);
  EXPECT_EQ(tuned->serial_config()->read_timeout, Duration::from_millis(250));
  std::array<std::uint8_t, 4> buf{};
  // Nothing is written on the master, so the receive fails once the 250 ms read timeout passes.
  auto quiet = recv(*tuned, buf);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message(),
            "serial port timeout: read timeout after 250ms on " + pty.path());
}

TEST_F(OpenSerialTest, BadLineSettingsAreRefused) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::string path = pty.path();
  // The first three cases fail in configuration checks. data_bits=7 passes them and is refused
  // only by the port open itself.
  const Case cases[] = {
      // A zero baud rate hangs the line up, a zero read time-out makes the
      // serial server spin: both are refused before the port is touched.
      {"baud=0", "invalid configuration: serial baud rate must be non-zero"},
      {"read_timeout=0", "invalid configuration: serial read and write timeouts must be non-zero"},
      {"parity=mark", "invalid configuration: invalid serial parameter 'parity': mark"},
      {"data_bits=7",
       "serial port open failed: open " + path + " failed: Settings did not apply correctly"},
  };
  for (const auto& c : cases) {
    auto r = open("serial://" + path + "?" + c.query);
    ASSERT_FALSE(r.has_value()) << c.query;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A path that does not exist fails at open with os error 2.
  auto missing = open("serial:///dev/tarvo-missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "serial port open failed: open /dev/tarvo-missing failed: No such file or directory "
            "(os error 2)");
  // None of the refusals left the port claimed.
  EXPECT_TRUE(open("serial://" + path).has_value());
}

}  // namespace
}  // namespace tarvo::transport
