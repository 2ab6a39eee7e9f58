/*
 * Tests the TCP transport against real loopback sockets: binding listeners, accepting, the options
 * set on accepted sockets, reads and writes with their time-outs and counters, the connection
 * limit, moving a connection to another loop, connecting, and cancelling an accept. The TcpTest
 * fixture owns one io_context and drives each awaitable on it through run_io, so a listener is
 * bound, a raw blocking client connects, and only then is the connection accepted. Raw client
 * descriptors are kept in `clients` and closed in TearDown. Tests that run the loop themselves
 * call restart first, because a loop left without work stays stopped.
 */
#include "tarvo/transport/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "run_io.hpp"
#include "tarvo/transport/endpoint.hpp"

namespace tarvo::transport {
namespace {

using testing::run_io;
using namespace std::chrono_literals;

// parse_endpoint also accepts a udp scheme and a host name; bind_listener is what refuses those,
// as the listener test expects.
Endpoint tcp_endpoint(const std::string& uri) {
  auto ep = parse_endpoint(uri);
  EXPECT_TRUE(ep.has_value());
  return *ep;
}

// A plain blocking client socket of the test's own.
int raw_client(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes, such as the one popen starts for ss.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect returns once the kernel has queued the handshake on the listener, before any accept,
  // which is why every test connects before it accepts; on failure the socket is closed and -1
  // returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the ephemeral port the kernel gave a client, for comparison with the accepted side's
// peer_addr.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int int_option(int fd, int level, int name) {
  // Starts at -1 so that a failed getsockopt yields -1 instead of a plausible option value.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

class TcpTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, read back through local_addr().port(); the error text
  // is streamed only on failure.
  TcpListener listen(TcpConfig config = {}) {
    auto l = run_io(io, bind_listener(tcp_endpoint("tcp://127.0.0.1:0"), config));
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return *l;
  }
  // Waits for one queued connection; the client must already be connected, because run_io returns
  // only when the accept ends.
  TcpConnection accept(TcpListener l) {
    auto c = run_io(io, accept_tcp_connection(l));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return *c;
  }
  void TearDown() override {
    // A test that closes a client itself must clear this list so the descriptor, possibly reused,
    // is not closed twice.
    for (int fd : clients) ::close(fd);
  }
  int client(std::uint16_t port) {
    int fd = raw_client(port);
    EXPECT_GE(fd, 0);
    clients.push_back(fd);
    return fd;
  }
  // A connection whose socket buffers both ends keep small, so that writes
  // soon wait for the peer; `peer` is the client's descriptor.
  TcpConnection cramped_connection(TcpConfig config, int& peer) {
    // The accepted side's send buffer comes from the config; the client's receive buffer is shrunk
    // below, so little data can be in flight and a large write soon stalls.
    config.send_buffer_size = 4096;
    auto l = listen(config);
    peer = client(l.local_addr().port());
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return accept(l);
  }

  asio::io_context io;
  std::vector<int> clients;
};

TEST_F(TcpTest, AcceptedSocketsGetTheConfiguredOptions) {
  // The system's own values, read from a socket nobody configured.
  int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  // A fresh, unconfigured socket gives the values expected for every keep-alive option a config
  // leaves alone.
  const int sys_idle = int_option(plain, IPPROTO_TCP, TCP_KEEPIDLE);
  const int sys_intvl = int_option(plain, IPPROTO_TCP, TCP_KEEPINTVL);
  const int sys_cnt = int_option(plain, IPPROTO_TCP, TCP_KEEPCNT);
  ::close(plain);

  struct Case {
    const char* what;
    TcpConfig config;
    int nodelay, keepalive, idle, intvl, cnt;
  };
  // With no interval at all keep-alive stays off, so the row expects SO_KEEPALIVE 0 and the
  // system's three values.
  TcpConfig none;
  none.keepalive_interval.reset();
  // 1900 ms is cut to whole seconds, so the row expects an interval of 1.
  TcpConfig fraction;
  fraction.keepalive_interval = Duration::from_millis(1900);
  // 500 ms cuts to 0 s, which the system refuses, so the interval stays the system's.
  TcpConfig below_one;
  below_one.keepalive_interval = Duration::from_millis(500);
  below_one.keepalive_retries = 3;  // not reached: the refused interval ends the step
  TcpConfig all;
  all.nodelay = false;
  all.keepalive_time = Duration::from_secs(30);
  all.keepalive_interval = Duration::from_secs(5);
  all.keepalive_retries = 4;
  TcpConfig huge;
  huge.keepalive_time = Duration::from_secs(1ull << 40);  // capped, then refused by the system

  // The defaults row shows the stock config: nodelay and keep-alive on, a 60 s interval, and idle
  // time and retry count left to the system.
  const Case cases[] = {
      {"defaults", TcpConfig{}, 1, 1, sys_idle, 60, sys_cnt},
      {"no keep-alive setting", none, 1, 0, sys_idle, sys_intvl, sys_cnt},
      {"fraction dropped", fraction, 1, 1, sys_idle, 1, sys_cnt},
      {"0.5 s asks for 0", below_one, 1, 1, sys_idle, sys_intvl, sys_cnt},
      {"all set, nodelay off", all, 0, 1, 30, 5, 4},
      {"idle beyond range", huge, 1, 1, sys_idle, sys_intvl, sys_cnt},
  };
  // Each case gets its own listener, client and connection; the connection and listener go out of
  // scope at the end of the iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = listen(c.config);
    client(l.local_addr().port());
    auto conn = accept(l);
    int fd = conn.native_handle();
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), c.nodelay);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.intvl);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.cnt);
    // Accepted sockets must be non-blocking for the loop and close-on-exec.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST_F(TcpTest, BufferSizesAreSetOnlyWhenGiven) {
  auto l0 = listen();
  client(l0.local_addr().port());
  auto untouched = accept(l0);
  // Untouched sizes are the system's own, which autotuning moves freely.
  EXPECT_NE(int_option(untouched.native_handle(), SOL_SOCKET, SO_SNDBUF), 2 * 8192);

  TcpConfig sized;
  sized.send_buffer_size = 8192;
  sized.recv_buffer_size = 16384;
  auto l = listen(sized);
  client(l.local_addr().port());
  auto conn = accept(l);
  // Linux doubles the asked size for its bookkeeping.
  EXPECT_EQ(int_option(conn.native_handle(), SOL_SOCKET, SO_SNDBUF), 2 * 8192);
  EXPECT_EQ(int_option(conn.native_handle(), SOL_SOCKET, SO_RCVBUF), 2 * 16384);
}

TEST_F(TcpTest, ListenerReusesAddressesAndRefusesWhatItCannotBind) {
  auto l = listen();
  int fd = l.native_handle();
  // SO_ACCEPTCONN 1 confirms the socket is listening; by default there is no connection limit and
  // no capture.
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(l.has_connection_limit());
  EXPECT_EQ(l.capture(), nullptr);

  // The live listener's port makes the first case collide with it.
  const std::string port = std::to_string(l.local_addr().port());
  struct Case {
    std::string uri;
    std::string message;
  };
  // Messages are compared in full, including the OS error numbers: 98 for an address in use.
  const Case cases[] = {
      {"tcp://127.0.0.1:" + port, "I/O error: failed to bind TCP listener 127.0.0.1:" + port +
                                      ": Address already in use (os error 98)"},
      {"udp://127.0.0.1:0", "unsupported protocol: udp does not support stream listen/accept"},
      {"tcp://localhost:0", "invalid endpoint URI: cannot parse IP: localhost"},
  };
  for (const auto& c : cases) {
    auto second = run_io(io, bind_listener(tcp_endpoint(c.uri), TcpConfig{}));
    ASSERT_FALSE(second.has_value()) << c.uri;
    EXPECT_EQ(second.error().message(), c.message);
  }

  TcpConfig bad;
  // A limit of zero is refused at bind time, before any socket is used.
  bad.max_connections = 0;
  auto refused = run_io(io, bind_listener(tcp_endpoint("tcp://127.0.0.1:0"), bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: TCP maximum connections must be non-zero");
}

// A listening socket's Send-Q column in ss is its backlog.
TEST_F(TcpTest, ListenerBacklogIs128) {
  auto l = listen();
  // -H drops the header, -l lists listening sockets, -t TCP only, -n numeric; the filter keeps
  // only this listener's port and stderr is discarded.
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string(l.local_addr().port()) + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  // No line means ss is missing or printed nothing, and the test is skipped instead of failed.
  bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) GTEST_SKIP() << "ss is not available";
  char state[32] = {};
  unsigned recv_q = 0, send_q = 0;
  // The columns are state, Recv-Q and Send-Q; all three must parse.
  ASSERT_EQ(sscanf(line, "%31s %u %u", state, &recv_q, &send_q), 3) << line;
  EXPECT_EQ(send_q, 128u) << line;
}

TEST_F(TcpTest, IPv6ListenerNamesItsAddressInBrackets) {
  auto l = run_io(io, bind_listener(tcp_endpoint("tcp://[::1]:0"), TcpConfig{}));
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // socket_addr_text must wrap the IPv6 address in brackets before the port.
  EXPECT_EQ(socket_addr_text(l->local_addr()), "[::1]:" + std::to_string(l->local_addr().port()));
}

// A client that connects and resets before the accept: its address can no
// longer be read with getpeername, which must not end the accepting.
TEST_F(TcpTest, AClientThatResetBeforeTheAcceptDoesNotFailIt) {
  auto l = listen();
  int fd = raw_client(l.local_addr().port());
  ASSERT_GE(fd, 0);
  // The port is read before the close, while the socket still exists.
  const auto client_port = local_port(fd);
  // Linger on with zero time makes close send RST instead of FIN.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);  // RST
  // Gives the kernel time to process the RST on the queued connection before the accept runs.
  std::this_thread::sleep_for(50ms);

  auto conn = run_io(io, accept_tcp_connection(l));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The accepted connection is still expected to name the client's port as its peer.
  EXPECT_EQ(conn->peer_addr().port(), client_port);
  std::array<std::uint8_t, 8> buf{};
  // The first read reports the reset, and the connection counts it as one error.
  auto r = run_io(io, stream_read(*conn, buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(conn->stats().errors.load(), 1u);

  // The listener goes on with the next client.
  int next = client(l.local_addr().port());
  auto second = accept(l);
  EXPECT_EQ(second.peer_addr().port(), local_port(next));
}

// Both ways a read can start give the same results, counts and texts.
TEST_F(TcpTest, StreamReadCountsBytesAndReportsClosingAndTimeouts) {
  // Each read mode gets a fresh listener and connection on the same loop.
  for (ReadStart start : {ReadStart::Now, ReadStart::Reactor}) {
    SCOPED_TRACE(start == ReadStart::Now ? "now" : "reactor");
    TcpConfig config;
    config.read_timeout = Duration::from_millis(200);
    auto l = listen(config);
    int fd = client(l.local_addr().port());
    auto conn = accept(l);
    const std::string peer = "127.0.0.1:" + std::to_string(local_port(fd));
    EXPECT_EQ(socket_addr_text(conn.peer_addr()), peer);

    // Six bytes into a four-byte buffer take two reads, 4 then 2; each read counts as one frame,
    // so 2 frames and 6 bytes.
    ASSERT_EQ(::write(fd, "abcdef", 6), 6);
    std::array<std::uint8_t, 4> buf{};
    auto first = run_io(io, stream_read(conn, buf, start));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 4u);
    auto rest = run_io(io, stream_read(conn, buf, start));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, 2u);
    EXPECT_EQ(conn.stats().bytes_received.load(), 6u);
    EXPECT_EQ(conn.stats().frames_received.load(), 2u);

    // Nothing more is sent, so the read ends at the 200 ms time-out; a time-out is not counted as
    // an error, and 190 ms leaves room for clock granularity.
    auto started = std::chrono::steady_clock::now();
    auto quiet = run_io(io, stream_read(conn, buf, start));
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error().message(), "operation timeout after 200ms");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    EXPECT_EQ(conn.stats().errors.load(), 0u);

    // Bytes that come while a read waits are read, within its time-out.
    std::thread late([fd] {
      std::this_thread::sleep_for(50ms);
      (void)::write(fd, "g", 1);
    });
    // The byte arrives 50 ms into a 200 ms time-out, so the waiting read returns it.
    auto waited = run_io(io, stream_read(conn, buf, start));
    late.join();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, 1u);
    EXPECT_EQ(buf[0], 'g');

    ::shutdown(fd, SHUT_WR);
    // After SHUT_WR the read sees end of stream, reported as a closed connection naming the peer
    // and counted as an error.
    auto closed = run_io(io, stream_read(conn, buf, start));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), "connection closed: peer " + peer + " closed connection");
    EXPECT_EQ(conn.stats().errors.load(), 1u);

    linger lg{1, 0};
    // Here the accept happens before the close, so the RST hits an established connection and the
    // read gets errno 104.
    int reset = client(l.local_addr().port());
    auto reset_conn = accept(l);
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(reset);  // RST
    auto failed = run_io(io, stream_read(reset_conn, buf, start));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "I/O error: Connection reset by peer (os error 104)");
    EXPECT_EQ(reset_conn.stats().errors.load(), 1u);
    ::close(fd);
  }
}

TEST_F(TcpTest, WriteAllCountsOnceAndTimesOutOnAPeerThatDoesNotRead) {
  TcpConfig config;
  config.write_timeout = Duration::from_millis(300);
  int fd = -1;
  auto conn = cramped_connection(config, fd);

  // One whole write of 12 bytes counts 12 bytes and one frame.
  std::vector<std::uint8_t> adu(12, 0x11);
  auto ok = run_io(io, stream_write_all(conn, adu));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(conn.stats().bytes_sent.load(), 12u);
  EXPECT_EQ(conn.stats().frames_sent.load(), 1u);

  // 8 MiB is far more than the cramped buffers hold, so the write waits and times out; an
  // unfinished write adds no frame, and the time-out adds no error.
  std::vector<std::uint8_t> flood(8 * 1024 * 1024, 0x22);
  auto stuck = run_io(io, stream_write_all(conn, flood));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "operation timeout after 300ms");
  EXPECT_EQ(conn.stats().frames_sent.load(), 1u);
  EXPECT_EQ(conn.stats().errors.load(), 0u);

  // The peer goes away: no SIGPIPE, an I/O error that is counted.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  // The test closed the client itself, so TearDown must not close it again.
  clients.clear();
  // Lets the RST arrive before the next write, which then fails with an Io error counted once.
  std::this_thread::sleep_for(50ms);
  auto gone = run_io(io, stream_write_all(conn, adu));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), TransportErrorKind::Io);
  EXPECT_EQ(conn.stats().errors.load(), 1u);
  // Shutting down a reset socket reports not-connected, which is no failure.
  EXPECT_TRUE(shutdown_send(conn).has_value());
}

// A write that the socket takes only in part at once is finished by the
// waiting write: the connection then counts one frame of all its bytes.
TEST_F(TcpTest, AWriteInTwoPartsCountsAllItsBytesOnce) {
  int fd = -1;
  auto conn = cramped_connection(TcpConfig{}, fd);

  // 256 KiB exceeds the small buffers, so the immediate write can only be partial.
  std::vector<std::uint8_t> big(256 * 1024, 0x33);
  std::size_t written = 0;
  // stream_write_now sets `written` to the bytes taken; a partial write returns no value and
  // counts nothing yet.
  auto now = stream_write_now(conn, big, written);
  ASSERT_FALSE(now.has_value()) << "the socket took the whole write at once";
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_EQ(conn.stats().bytes_sent.load(), 0u);

  // Drains the client side so the rest of the write can go; it stops at the full size, end of
  // stream or an error.
  std::thread reader([fd, total = big.size()] {
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  // Resuming from `written`, the waiting write counts all of `big` as one frame, partial part
  // included.
  auto rest = run_io(io, stream_write_all(conn, big, written));
  reader.join();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(conn.stats().bytes_sent.load(), big.size());
  EXPECT_EQ(conn.stats().frames_sent.load(), 1u);

  std::vector<std::uint8_t> small_reply(12, 0x44);
  std::size_t none = 0;
  // A small write finishes at once: the outer value is present, the inner result succeeds, and
  // `none` becomes 12.
  auto whole = stream_write_now(conn, small_reply, none);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->has_value());
  EXPECT_EQ(none, small_reply.size());
  EXPECT_EQ(conn.stats().bytes_sent.load(), big.size() + small_reply.size());
  EXPECT_EQ(conn.stats().frames_sent.load(), 2u);
}

TEST_F(TcpTest, ConnectionLimitHoldsClientsBackUntilAPermitReturns) {
  TcpConfig config;
  config.max_connections = 1;
  auto l = listen(config);
  EXPECT_TRUE(l.has_connection_limit());
  // Both clients sit in the listen queue; only the first may be accepted while its permit is held.
  client(l.local_addr().port());
  client(l.local_addr().port());
  // Held in an optional so the connection can be destroyed mid-test.
  auto first = std::make_optional(accept(l));

  std::optional<Result<TcpConnection, TransportError>> second;
  // spawn_io starts the accept and stores its result in `second` when it ends.
  testing::spawn_io(io, accept_tcp_connection(l), second);
  io.restart();
  io.run_for(300ms);
  // 300 ms with one connection held must not produce a second accept.
  EXPECT_FALSE(second.has_value()) << "accepted past the limit";

  first.reset();  // the session drops its connection and with it the permit
  io.restart();
  // run_for returns early once the accept finishes and the loop has no more work.
  io.run_for(2s);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
}

TEST_F(TcpTest, AConnectionMovedToAnotherLoopIsServedThereWithItsStateIntact) {
  asio::io_context other;  // outlives the connection that moves onto it
  auto l = listen();
  int fd = client(l.local_addr().port());
  auto conn = accept(l);
  const int handle = conn.native_handle();
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  std::array<std::uint8_t, 8> buf{};
  // The first read, still on `io`, consumes "ab".
  ASSERT_TRUE(run_io(io, stream_read(conn, buf)).has_value());

  move_to_executor(conn, other.get_executor());
  // The move keeps the same descriptor.
  EXPECT_EQ(conn.native_handle(), handle);

  // A read that has to wait: only the loop the socket now lives on can see
  // the data arrive.
  std::optional<Result<std::size_t, TransportError>> got;
  // poll runs only ready work without blocking, so the read starts, finds no data and waits.
  testing::spawn_io(other, stream_read(conn, buf), got);
  other.poll();
  EXPECT_FALSE(got.has_value());
  ASSERT_EQ(::write(fd, "cde", 3), 3);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!got && std::chrono::steady_clock::now() < until) other.run_one_for(100ms);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 3u);
  // 5 = 2 bytes read before the move plus 3 after: the counters move with the connection.
  EXPECT_EQ(conn.stats().bytes_received.load(), 5u);

  const std::array<std::uint8_t, 2> reply{0x12, 0x34};
  // The other loop ran out of work when the read ended and must be restarted.
  other.restart();
  ASSERT_TRUE(run_io(other, stream_write_all(conn, reply)).has_value());
  std::array<std::uint8_t, 2> echoed{};
  // A blocking read on the raw client receives the two reply bytes.
  ASSERT_EQ(::read(fd, echoed.data(), echoed.size()), 2);
  EXPECT_EQ(echoed, reply);

  // Already there: nothing changes.
  move_to_executor(conn, other.get_executor());
  EXPECT_EQ(conn.native_handle(), handle);
}

TEST_F(TcpTest, ConnectReportsRefusalAndTimeout) {
  // A port that was just free: nobody listens there.
  auto probe = listen();
  // The refusal expected below relies on the old listener no longer holding this port once probe
  // is replaced.
  const auto port = probe.local_addr().port();
  probe = TcpListener(nullptr);
  auto target = endpoint_socket_addr(tcp_endpoint("tcp://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(target.has_value());
  auto refused = run_io(io, connect_tcp(*target, TcpConfig{}));
  ASSERT_FALSE(refused.has_value());
  // errno 111 is a refused connection; the message names the target address.
  EXPECT_EQ(refused.error().message(),
            "connection refused: connect to 127.0.0.1:" + std::to_string(port) +
                " failed: Connection refused (os error 111)");

  // A listener whose backlog is full drops further handshakes, so the
  // connect never completes.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 the raw client fills the queue, so connect_tcp's handshake is never
  // answered.
  ASSERT_EQ(::listen(full, 0), 0);
  const auto full_port = local_port(full);
  client(full_port);
  auto stuck = endpoint_socket_addr(tcp_endpoint("tcp://127.0.0.1:" + std::to_string(full_port)));
  TcpConfig quick;
  // A connect time-out reads as a connection time-out, unlike the read and write time-outs.
  quick.connect_timeout = Duration::from_millis(400);
  auto started = std::chrono::steady_clock::now();
  auto timed_out = run_io(io, connect_tcp(*stuck, quick));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "connection timeout after 400ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 390ms);
  ::close(full);

  auto ok_listener = listen();
  auto ok_target = endpoint_socket_addr(
      tcp_endpoint("tcp://127.0.0.1:" + std::to_string(ok_listener.local_addr().port())));
  auto connected = run_io(io, connect_tcp(*ok_target, TcpConfig{}));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  // Sockets from connect_tcp are close-on-exec too.
  EXPECT_TRUE(fcntl(connected->native_handle(), F_GETFD) & FD_CLOEXEC);
}

// The accept loop races the accept against its token; the accept that lost
// must end as cancelled, not hand back an I/O error the server would take
// for a failed listener.
asio::awaitable<void> accept_or_cancelled(TcpListener l, bool& cancelled) {
  try {
    auto r = co_await accept_tcp_connection(l);
    (void)r;
  } catch (const asio::system_error& e) {
    // Records whether the accept ended as aborted, then rethrows so the spawn's completion handler
    // receives the exception.
    cancelled = e.code() == asio::error::operation_aborted;
    throw;
  }
}

TEST_F(TcpTest, AnAcceptCancelledWhileWaitingEndsAsCancelled) {
  auto l = listen();
  bool cancelled = false;
  // The signal's slot is bound to the spawn's completion, so emitting it cancels the accept the
  // coroutine awaits.
  asio::cancellation_signal signal;
  std::exception_ptr ended;
  asio::co_spawn(
      io, accept_or_cancelled(l, cancelled),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended = e; }));
  // The earlier run_io inside listen left the loop stopped.
  io.restart();
  // 50 ms lets the accept start waiting before the cancellation.
  io.run_for(50ms);
  signal.emit(asio::cancellation_type::terminal);
  // Lets the cancelled accept complete and the coroutine end; a non-null `ended` means it ended
  // with an exception.
  io.run_for(200ms);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace tarvo::transport
