/*
 * Runs the Modbus TCP server over loopback against blocking raw-socket clients and checks framing,
 * exception replies, header errors, the unit filter and hook, shutdown, the client count, idle
 * time-outs, connection limits, descriptor exhaustion, fairness and bind checks. TcpServerTest
 * binds port 0, spawns run_tcp_server on its runtime with a store, a traffic sender and a
 * cancellation token, and stop() cancels the token and joins the task to obtain ServerStats. Tests
 * drain the traffic receiver to see which failures were published. A few tests build the server or
 * a single session by hand to control the runtime or observe the session's own result.
 */
#include <sys/resource.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_test_support.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/core/sanitizers.hpp"
#include "tarvo/modbus/tcp_server.hpp"

namespace tarvo::modbus {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class TcpServerTest : public ::testing::Test {
 protected:
  // Each test gets its own traffic channel: the sender goes to the server, and the tests drain the
  // receiver.
  TcpServerTest() {
    auto [tx, rx] = make_traffic_channel();
    traffic_tx = std::move(tx);
    traffic_rx = std::move(rx);
  }
  // A test that leaves the server running still has it cancelled and joined here, before the
  // fixture's members are destroyed.
  ~TcpServerTest() override {
    if (task) stop();
  }

  // Binding port 0 lets the OS pick a free port, which is read back for the clients. A failed
  // ASSERT here only returns from start, not from the test.
  void start(ModbusServerConfig config = {}, std::uint8_t unit = 1, bool any_unit = false,
             ModbusHookPtr hook = nullptr) {
    auto bound = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", config));
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port = bound->listener.local_addr().port();
    clients = bound->clients;
    task.emplace(
        async::spawn(rt, run_tcp_server(rt, std::move(*bound), UnitFilter{handle, unit, any_unit},
                                        std::move(hook), traffic_tx, token)));
  }

  // Cancelling the token asks the server to wind down, and block_on waits for the task. Resetting
  // task afterwards keeps the destructor from stopping it a second time.
  Result<ServerStats, ServerError> stop() {
    token.cancel();
    auto joined = async::block_on(rt, task->join());
    task.reset();
    EXPECT_TRUE(joined.has_value()) << joined.error().message();
    return std::move(*joined);
  }

  // Reads a register under the exclusive lock, so it never races a request being served.
  std::uint16_t holding(std::size_t address) {
    auto guard = handle.store->lock_exclusive();
    return guard->holding_registers[address];
  }

  async::Runtime rt;
  // Null windows means the full layout: every address of the default 10,000-point areas is served.
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  async::CancellationToken token;
  TrafficSender traffic_tx;
  TrafficReceiver traffic_rx;
  std::shared_ptr<ClientCount> clients;
  // Empty before start and after stop; the destructor uses this to tell whether the server is
  // still running.
  std::optional<async::JoinHandle<Result<ServerStats, ServerError>>> task;
  std::uint16_t port = 0;
};

TEST_F(TcpServerTest, AnswersInOrderWhateverTheSegmentation) {
  start();
  {
    // Seeded under the lock and before any client connects, so the first read sees 0x1234.
    auto guard = handle.store->lock_exclusive();
    guard->holding_registers[1] = 0x1234;
  }
  // Function 03 at address 1 with quantity 1; the MBAP length 5 in the reply counts unit,
  // function, byte count and two data bytes.
  RawClient client(port);
  ASSERT_TRUE(client.connected());

  // The reply carries the request's transaction and unit identifiers.
  EXPECT_EQ(client.call(mbap(0xBEEF, 1, hex("03 00 01 00 01"))),
            hex("BE EF 00 00 00 05 01 03 02 12 34"));

  // A request in single bytes.
  for (std::uint8_t b : mbap(7, 1, hex("06 00 05 AB CD"))) {
    // The 2 ms pause makes each byte likely to arrive in its own segment, so the server must
    // reassemble the frame.
    ASSERT_TRUE(client.send(Bytes{b}));
    std::this_thread::sleep_for(2ms);
  }
  // A write-single-register reply echoes the request, and register 5 now holds 0xABCD.
  EXPECT_EQ(client.recv_adu(), mbap(7, 1, hex("06 00 05 AB CD")));
  EXPECT_EQ(holding(5), 0xABCD);

  // Two requests in one segment, answered in order.
  ASSERT_TRUE(
      client.send(concat({mbap(1, 1, hex("03 00 05 00 01")), mbap(2, 1, hex("06 00 05 00 07"))})));
  // The read of register 5 is answered first with the value written before, then the write of 7 is
  // echoed.
  EXPECT_EQ(client.recv_adu(), hex("00 01 00 00 00 05 01 03 02 AB CD"));
  EXPECT_EQ(client.recv_adu(), mbap(2, 1, hex("06 00 05 00 07")));

  // Length 2 with a one-byte PDU is a whole request.
  EXPECT_EQ(client.call(mbap(3, 1, hex("07"))), hex("00 03 00 00 00 03 01 07 00"));

  // Requests that succeed publish nothing on the traffic channel.
  EXPECT_TRUE(drain(traffic_rx).empty());
  client.close();
  // Waiting for the count to reach 0 lets the session end on its own before stop, so it counts
  // among the accepted.
  ASSERT_TRUE(eventually([&] { return clients->value() == 0; }));
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->accepted, 1U);
}

TEST_F(TcpServerTest, PduFailuresAreAnsweredAndTheConnectionStays) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply_pdu;
    std::string published;  // empty: nothing published
  };
  // Each exception reply is the function code with its top bit set, plus code 01 for an
  // unsupported function, 03 for a malformed request and 02 when the store refuses the range.
  // 0xFF84 + 0x7D = 65,537, one past 65,536. In the last case 0x270F + 2 reaches 10,001, beyond
  // the 10,000-point default area.
  const std::vector<Case> cases = {
      {"unknown function", mbap(9, 1, hex("2A 00 00")), hex("AA 01"),
       "unsupported Modbus function 0x2A"},
      {"top bit already set", mbap(9, 1, hex("85 00 01 FF 00")), hex("85 01"),
       "unsupported Modbus function 0x85"},
      {"quantity 0", mbap(9, 1, hex("03 00 00 00 00")), hex("83 03"),
       "invalid Modbus request: read holding register"},
      {"quantity 0xFFFF", mbap(9, 1, hex("01 00 00 FF FF")), hex("81 03"),
       "invalid Modbus request: read coil"},
      {"address + quantity past 65536", mbap(9, 1, hex("03 FF 84 00 7D")), hex("83 03"),
       "invalid Modbus request: address range exceeds 0xFFFF"},
      {"length disagrees with the PDU's own layout", mbap(9, 1, hex("03 00 00 00 01 00")),
       hex("83 03"), "invalid Modbus frame: read request must be 5 bytes"},
      {"byte count disagrees with quantity", mbap(9, 1, hex("10 00 00 00 02 02 00 01")),
       hex("90 03"), "invalid Modbus frame: invalid multiple register byte count"},
      {"byte count disagrees with the data present", mbap(9, 1, hex("0F 00 00 00 10 02 FF")),
       hex("8F 03"), "invalid Modbus frame: invalid multiple coil byte count"},
      {"file record length overflowing 16 bits",
       mbap(9, 1, hex("15 09 06 00 01 00 00 80 00 00 00")), hex("95 03"),
       "invalid Modbus frame: truncated write file record data"},
      {"beyond the area: the store refuses, nothing published", mbap(9, 1, hex("03 27 0F 00 02")),
       hex("83 02"), ""},
  };
  // All cases share one connection. Draining after each reply keeps the records of one case from
  // mixing with the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.call(c.request), mbap(9, 1, c.reply_pdu));
    auto records = drain(traffic_rx);
    if (c.published.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1U);
      // A published record carries the whole request ADU and the error text.
      EXPECT_EQ(records[0].raw, c.request);
      EXPECT_EQ(records[0].error, c.published);
    }
  }
  // Still open and serving.
  EXPECT_EQ(client.call(mbap(10, 1, hex("03 00 00 00 01"))),
            hex("00 0A 00 00 00 05 01 03 02 00 00"));
}

TEST_F(TcpServerTest, BadHeaderIsPublishedAndClosesWithoutReply) {
  start();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // A nonzero protocol identifier, or an MBAP length outside 2..=254, is a header fault.
  const std::vector<Case> cases = {
      {"protocol 1", hex("00 01 00 01 00 06 01 03 00 00 00 01"),
       "MBAP protocol identifier must be zero"},
      {"length 0", hex("00 01 00 00 00 00 01"), "MBAP length must be in 2..=254"},
      {"length 1", hex("00 01 00 00 00 01 01 07"), "MBAP length must be in 2..=254"},
      {"length 255", hex("00 01 00 00 00 FF 01 03"), "MBAP length must be in 2..=254"},
      {"length 0xFFFF", hex("00 01 00 00 FF FF 01 03"), "MBAP length must be in 2..=254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes));
    // closed_within collects into extra any bytes that arrive before the close; it must stay empty
    // because no reply is sent.
    Bytes extra;
    EXPECT_TRUE(client.closed_within(5s, &extra));
    EXPECT_TRUE(extra.empty());
    // The session must have ended before the traffic is drained.
    ASSERT_TRUE(eventually([&] { return clients->value() == 0; }));
    auto records = drain(traffic_rx);
    ASSERT_EQ(records.size(), 1U);
    // Only the 7-byte MBAP header is published, not the bytes after it.
    EXPECT_EQ(records[0].raw, Bytes(c.bytes.begin(), c.bytes.begin() + 7));
    EXPECT_EQ(records[0].error, std::string("invalid Modbus frame: ") + c.text);
  }
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
  // Each case used its own connection, and every one ended as a failed session.
  EXPECT_EQ(stats->accepted, cases.size());
  EXPECT_EQ(stats->sessions_failed, cases.size());
  EXPECT_EQ(stats->sessions_ok, 0U);
}

TEST_F(TcpServerTest, UnitFilterAndHook) {
  auto hook = std::make_shared<ScriptedHook>();
  start({}, 1, false, hook);
  RawClient client(port);
  // Another unit: exception 11, through the hook, the store untouched.
  EXPECT_EQ(client.call(mbap(4, 2, hex("06 00 00 00 09"))), mbap(4, 2, hex("86 0B")));
  EXPECT_EQ(holding(0), 0);
  EXPECT_EQ(hook->responses.load(), 1);
  EXPECT_EQ(hook->last_unit.load(), 2);
  EXPECT_EQ(hook->last_transaction.load(), 4);

  // The hook's own answer goes out even for a unit the device does not serve.
  hook->set_answer(ModbusResponse(ModbusResponse::ReadHoldingRegisters{{0x0102}}));
  // on_request's answer replaces the dispatch, so unit 9 gets the hook's register value 0x0102.
  EXPECT_EQ(client.call(mbap(5, 9, hex("03 00 00 00 01"))), mbap(5, 9, hex("03 02 01 02")));
  hook->set_answer(std::nullopt);

  // A dropped response sends nothing; the next request is still served.
  hook->drop = true;
  ASSERT_TRUE(client.send(mbap(6, 1, hex("03 00 00 00 01"))));
  // With drop set, on_response gives no response, and nothing arrives within 300 ms.
  EXPECT_TRUE(client.silent_for(300ms));
  hook->drop = false;
  EXPECT_EQ(client.call(mbap(7, 1, hex("03 00 00 00 01"))),
            hex("00 07 00 00 00 05 01 03 02 00 00"));
  // A request that does not decode never reaches the hook.
  int before = hook->requests.load();
  // Function 0x41 is unknown. It gets exception 01 without on_request being called.
  EXPECT_EQ(client.call(mbap(8, 1, hex("41"))), mbap(8, 1, hex("C1 01")));
  EXPECT_EQ(hook->requests.load(), before);
}

TEST_F(TcpServerTest, AnyUnitServesEveryUnitFromOneStore) {
  // With any_unit, the unit identifier is not consulted, so unit 0 passes as well.
  start({}, 0, true);
  RawClient client(port);
  for (int unit : {0, 1, 247, 255}) {
    SCOPED_TRACE(unit);
    auto u = static_cast<std::uint8_t>(unit);
    EXPECT_EQ(client.call(mbap(1, u, hex("06 00 03 00 2A"))), mbap(1, u, hex("06 00 03 00 2A")));
  }
  // Every unit wrote register 3 of the same store.
  EXPECT_EQ(holding(3), 0x2A);
}

TEST_F(TcpServerTest, StopLetsARequestInWorkBeAnswered) {
  auto hook = std::make_shared<ScriptedHook>();
  // The 600 ms delay inside on_response keeps the request in work while the token is cancelled.
  hook->delay_ms = 600;
  start({}, 1, false, hook);
  RawClient client(port);
  ASSERT_TRUE(client.send(mbap(1, 1, hex("03 00 00 00 01"))));
  // Cancel only once on_response has been entered, so the request is certainly in progress.
  ASSERT_TRUE(eventually([&] { return hook->responses.load() == 1; }));
  // The cancel comes from a thread outside the runtime.
  std::thread stopper([&] { token.cancel(); });
  stopper.join();
  // The reply still arrives after the cancel, within 3 s.
  EXPECT_EQ(client.recv_adu(3s), hex("00 01 00 00 00 05 01 03 02 00 00"));
  // Then the session ends with the sending side shut down.
  EXPECT_TRUE(client.closed_within(3s));
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
  // Ending by cancellation after answering counts as a successful session.
  EXPECT_EQ(stats->sessions_ok, 1U);
  EXPECT_EQ(stats->sessions_failed, 0U);
}

TEST_F(TcpServerTest, StopDoesNotHangOnAClientThatStopsReading) {
  ModbusServerConfig config;
  // Small send and receive buffers fill after a few replies.
  config.tcp.send_buffer_size = 4096;
  start(config);
  RawClient client(port, 4096);
  // Requests for 125 registers, never reading a reply: the server's writes
  // soon block on the full socket buffers.
  Bytes burst;
  // 4,000 reads of 125 registers each. Every reply is 7 + 2 + 250 = 259 bytes, about 1 MB in all,
  // far more than the buffers hold.
  for (int i = 0; i < 4000; ++i) {
    auto one = mbap(static_cast<std::uint16_t>(i), 1, hex("03 00 00 00 7D"));
    burst.insert(burst.end(), one.begin(), one.end());
  }
  std::thread sender([&] { client.send(burst); });
  // Gives the server time to block on its writes before stop is called.
  std::this_thread::sleep_for(500ms);
  auto started = std::chrono::steady_clock::now();
  auto stats = stop();
  auto took = std::chrono::steady_clock::now() - started;
  ::shutdown(client.fd(), SHUT_RDWR);  // ends a send still blocked on the full buffer
  sender.join();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->sessions_failed, 1U);
  // stop must neither return at once nor hang: it waits between 4 s and 20 s for the blocked
  // session, which then counts as failed.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 20s);
}

TEST_F(TcpServerTest, ClientCountEndsAtTheNumberOfOpenConnections) {
  start();
  auto watch = clients->subscribe();
  {
    std::vector<RawClient> open;
    // Three connections, all accepted.
    for (int i = 0; i < 3; ++i) open.emplace_back(port);
    ASSERT_TRUE(eventually([&] { return watch.borrow() == 3; }));
    // A session that ends with an error is counted off too.
    open[1].send(hex("00 01 00 09 00 06 01 03 00 00 00 01"));
    ASSERT_TRUE(eventually([&] { return watch.borrow() == 2; }));
  }
  // Leaving the scope closes the other two clients.
  ASSERT_TRUE(eventually([&] { return watch.borrow() == 0; }));

  // Connections opening and closing from many threads at once: the last
  // published value must be 0 once they are all gone.
  std::vector<std::thread> churn;
  // Eight threads each open 40 connections. Every third connection also makes a call, and every
  // fifth is reset.
  for (int t = 0; t < 8; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        RawClient c(port);
        if (i % 3 == 0) c.call(mbap(1, 1, hex("03 00 00 00 01")));
        if (i % 5 == 0) c.reset();
      }
    });
  }
  for (auto& t : churn) t.join();
  ASSERT_TRUE(eventually([&] { return clients->value() == 0; }, 10s));
  // The pause lets any late publish arrive; the watch's last value must still be 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(watch.borrow(), 0U);
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
  // 3 + 8 × 40 = 323 connections, and every session is counted as either ok or failed.
  EXPECT_EQ(stats->accepted, 3U + 8 * 40);
  EXPECT_EQ(stats->sessions_ok + stats->sessions_failed, stats->accepted);
}

TEST_F(TcpServerTest, IdleConnectionIsClosed) {
  ModbusServerConfig config;
  config.request_timeout = Duration::from_millis(300);
  start(config);
  // Requests that keep coming within the time-out keep a connection open
  // well past it.
  RawClient busy(port);
  // Eight calls 150 ms apart span 1.2 s, four times the 300 ms time-out, yet the connection stays
  // open.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(busy.call(mbap(1, 1, hex("07"))), hex("00 01 00 00 00 03 01 07 00")) << i;
    std::this_thread::sleep_for(150ms);
  }
  RawClient quiet(port);
  RawClient half(port);
  // A header promising 6 bytes with only unit and function sent. The partial frame does not keep
  // the session alive.
  ASSERT_TRUE(half.send(hex("00 01 00 00 00 06 01 03")));  // half a frame, then silence
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(half.closed_within(5s));
  EXPECT_TRUE(quiet.closed_within(5s));
  // The lower bound is 250 ms, a little under the 300 ms time-out, to leave room for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(busy.closed_within(5s));
  // Idle closes publish nothing.
  EXPECT_TRUE(drain(traffic_rx).empty());
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
  // The busy, quiet and half-frame connections all end as failed sessions.
  EXPECT_EQ(stats->sessions_failed, 3U);
}

// The session on its own, to see how it ends.
TEST(TcpSession, IdleEndsWithItsMessage) {
  async::Runtime rt;
  auto bound = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", {}));
  ASSERT_TRUE(bound.has_value());
  RawClient client(bound->listener.local_addr().port());
  // The connection is accepted by hand so that run_tcp_session runs alone and its own result can
  // be seen.
  auto conn = async::block_on(rt, transport::accept_tcp_connection(bound->listener));
  ASSERT_TRUE(conn.has_value());
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  // Three bytes, fewer than a header, then silence, so the 1.5 s time-out ends the session.
  client.send(hex("00 01 00"));
  auto result =
      async::block_on(rt, run_tcp_session(std::move(*conn), Duration::from_millis(1500),
                                          UnitFilter{handle, 1, false}, async::CancellationToken(),
                                          nullptr, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Modbus connection was idle for 1.5s");
}

TEST_F(TcpServerTest, ConnectionLimitKeepsTheNextClientInTheBacklog) {
  ModbusServerConfig config;
  config.tcp.max_connections = 2;
  start(config);
  RawClient a(port), b(port), c(port);
  // Two sessions fill the limit of 2.
  EXPECT_FALSE(a.call(mbap(1, 1, hex("07"))).empty());
  EXPECT_FALSE(b.call(mbap(1, 1, hex("07"))).empty());
  // c has a TCP connection through the kernel backlog, but it is not yet accepted, so its request
  // goes unanswered.
  ASSERT_TRUE(c.send(mbap(3, 1, hex("07"))));
  EXPECT_TRUE(c.silent_for(400ms));
  a.close();
  // Closing a frees a slot; c is accepted and its waiting request answered.
  EXPECT_EQ(c.recv_adu(), hex("00 03 00 00 00 03 01 07 00"));
}

TEST_F(TcpServerTest, ThousandTwentyFourAtOncePlusOneInTheBacklog) {
  // Over two thousand descriptors, clients and sessions together: above an
  // ordinary user's soft limit of open files (1024), raised here as
  // `ulimit -n` would.
  constexpr rlim_t kNeeded = 4096;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is raised to 4,096 when it is lower. The test is skipped when the hard limit
  // forbids that.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kNeeded) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kNeeded) {
      GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    }
    limit.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  start();
  std::vector<RawClient> open;
  open.reserve(1024);
  for (int i = 0; i < 1024; ++i) {
    open.emplace_back(port);
    ASSERT_TRUE(open.back().connected()) << i;
  }
  for (auto& c : open) ASSERT_TRUE(c.send(mbap(1, 1, hex("07"))));
  // Every client must be answered, which proves 1,024 sessions are served at once, the default
  // max_connections.
  for (auto& c : open) ASSERT_EQ(c.recv_adu(10s), hex("00 01 00 00 00 03 01 07 00"));
  ASSERT_TRUE(eventually([&] { return clients->value() == 1024; }));

  RawClient waiting(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(mbap(2, 1, hex("07"))));
  // Client 1,025 waits in the backlog until one session ends.
  EXPECT_TRUE(waiting.silent_for(500ms));
  open.front().close();
  EXPECT_EQ(waiting.recv_adu(10s), hex("00 02 00 00 00 03 01 07 00"));
}

TEST_F(TcpServerTest, ClientThatResetsBeforeTheAcceptStopsNothing) {
  ModbusServerConfig config;
  config.tcp.max_connections = 1;
  start(config);
  RawClient holder(port);
  EXPECT_FALSE(holder.call(mbap(1, 1, hex("07"))).empty());
  {
    // With the single slot held, doomed waits in the backlog.
    RawClient doomed(port);  // waits in the backlog...
    ASSERT_TRUE(doomed.connected());
    doomed.reset();  // ...and resets before it is accepted
  }
  holder.close();
  RawClient next(port);
  // The accept that follows must move past the reset connection and serve the next client.
  EXPECT_EQ(next.call(mbap(2, 1, hex("07"))), hex("00 02 00 00 00 03 01 07 00"));
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
}

TEST_F(TcpServerTest, OutOfDescriptorsBacksOffAndRecovers) {
  // UBSan's checks open a pipe to probe memory; with no descriptor left they
  // report sound objects as broken.
  if (tarvo::core::kUnderAddressSanitizer) GTEST_SKIP() << "needs every descriptor of the process";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  start();
  rlimit tight = old;
  // A soft limit of 256, then /dev/null descriptors until open fails, leave the process with none
  // free.
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  auto fill = [&] {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
  };
  fill();
  ASSERT_FALSE(fillers.empty());
  // Room for exactly the client's socket (more if something else took it).
  std::optional<RawClient> client;
  // Frees one descriptor at a time, up to five attempts, until the client's socket can be created.
  for (int attempt = 0; attempt < 5 && !(client && client->connected()); ++attempt) {
    ::close(fillers.back());
    fillers.pop_back();
    client.emplace(port);
  }
  ASSERT_TRUE(client && client->connected()) << std::strerror(errno);
  // Takes back any descriptor freed meanwhile, so the server's accept has none.
  fill();  // whatever came free meanwhile
  // The accept now fails with EMFILE, again and again.
  std::this_thread::sleep_for(400ms);
  // Repeated accept failures must not end the server task.
  EXPECT_FALSE(task->is_finished());
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // With the limit restored, the backlogged client is accepted and answered.
  EXPECT_EQ(client->call(mbap(1, 1, hex("07"))), hex("00 01 00 00 00 03 01 07 00"));
  auto stats = stop();
  ASSERT_TRUE(stats.has_value());
  // The failed accepts are not counted as accepted.
  EXPECT_EQ(stats->accepted, 1U);
}

// A client that sends requests back to back without waiting for the replies
// keeps its session busy; another connection served by the same worker is
// still answered in its turn, not once the flood is over.
TEST(TcpServerFairness, AFloodingClientDoesNotHoldUpAnotherOnTheSameWorker) {
  // A single worker thread forces the flooding session and the other session onto the same worker.
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  async::CancellationToken token;
  auto bound = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", {}));
  ASSERT_TRUE(bound.has_value());
  const std::uint16_t port = bound->listener.local_addr().port();
  auto server = async::spawn(rt, run_tcp_server(rt, std::move(*bound), UnitFilter{handle, 1, false},
                                                nullptr, std::nullopt, token));

  RawClient flood(port), other(port);
  ASSERT_TRUE(flood.connected() && other.connected());
  // 11 bytes: 7 of MBAP, function, byte count and one register.
  EXPECT_EQ(other.call(mbap(1, 1, {0x03, 0x00, 0x00, 0x00, 0x01})).size(), 11u);

  constexpr int kRequests = 40000;
  Bytes requests;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes one = mbap(static_cast<std::uint16_t>(i), 1, {0x03, 0x00, 0x00, 0x00, 0x01});
    requests.insert(requests.end(), one.begin(), one.end());
  }
  std::atomic<int> replies{0};
  std::chrono::steady_clock::time_point flood_began, flood_ended;
  std::thread reader([&] {
    while (replies.load() < kRequests) {
      // A short or missing reply within 10 s ends the count early.
      if (flood.recv_adu(10s).size() != 11u) break;
      ++replies;
    }
    flood_ended = std::chrono::steady_clock::now();
  });
  flood_began = std::chrono::steady_clock::now();
  std::thread writer([&] { flood.send(requests); });
  // Over 1,000 replies means the flood is under way before the other request is sent.
  ASSERT_TRUE(eventually([&] { return replies.load() > 1000; }));
  const auto asked = std::chrono::steady_clock::now();
  const Bytes answer = other.call(mbap(2, 1, {0x03, 0x00, 0x00, 0x00, 0x01}));
  const auto waited = std::chrono::steady_clock::now() - asked;
  const int replies_by_then = replies.load();
  writer.join();
  reader.join();
  token.cancel();
  (void)async::block_on(rt, server.join());

  ASSERT_EQ(answer.size(), 11u);
  ASSERT_EQ(replies.load(), kRequests);
  const auto flood_took = flood_ended - flood_began;
  // The other reply must come while flood replies are still outstanding.
  EXPECT_LT(replies_by_then, kRequests) << "the flood ended before the other request was answered";
  // Its wait must be less than a quarter of the whole flood.
  EXPECT_LT(waited, flood_took / 4)
      << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
      << " ms of a flood of "
      << std::chrono::duration_cast<std::chrono::milliseconds>(flood_took).count() << " ms";
}

TEST(TcpServerBind, SettingsAndAddressAreChecked) {
  async::Runtime rt;
  ModbusServerConfig config;
  config.request_timeout = Duration{};
  // A zero request time-out is rejected before anything is bound.
  auto zero = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", config));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "invalid configuration: Modbus request timeout must be non-zero");
  auto udp = async::block_on(rt, bind_tcp_server("udp://127.0.0.1:0", {}));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(),
            "unsupported protocol: udp does not support stream listen/accept");
  // A fresh listener starts with a client count of 0.
  auto first = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", {}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->clients->value(), 0U);
  auto taken = fmt::format("tcp://127.0.0.1:{}", first->listener.local_addr().port());
  // The second bind to the port the first one holds must fail.
  auto second = async::block_on(rt, bind_tcp_server(taken, {}));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("failed to bind TCP listener"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::modbus
