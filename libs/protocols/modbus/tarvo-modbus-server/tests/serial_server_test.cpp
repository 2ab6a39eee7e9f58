#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_test_support.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/modbus/ascii.hpp"
#include "tarvo/modbus/crc.hpp"
#include "tarvo/modbus/rtu.hpp"
#include "tarvo/modbus/serial_server.hpp"
#include "tarvo/transport/testing/pty_line.hpp"

namespace tarvo::modbus {
namespace {

using namespace testing;
using namespace std::chrono_literals;

Bytes rtu(std::uint8_t unit, const Bytes& pdu) { return encode_rtu_adu(unit, pdu).value(); }
Bytes ascii(std::uint8_t unit, const Bytes& pdu) { return encode_ascii_adu(unit, pdu).value(); }
Bytes chars(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The far end of a serial line: the test writes to and reads from the
// master of a pseudo-terminal pair; the server opens the slave.
class PtyLine {
 public:
  PtyLine() {
    char name[128] = {};
    int slave = -1;
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = slave;  // kept open so that only closing the master hangs the line up
    path_ = name;
  }
  ~PtyLine() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }

  void write(const Bytes& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Waits until the server has read all that was written: frames that a
  // loaded machine left unread in the line would run together into one.
  void wait_taken(std::chrono::milliseconds most = 10s) const {
    const auto until = std::chrono::steady_clock::now() + most;
    int unread = 0;
    while (::ioctl(slave_, FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  }

  // Everything that arrives until the line has been quiet for `quiet`.
  Bytes read(std::chrono::milliseconds first = 2s, std::chrono::milliseconds quiet = 100ms) const {
    Bytes out;
    auto wait = first;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
      std::uint8_t buf[600];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
      wait = quiet;
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

class SerialServerTest : public ::testing::Test {
 protected:
  SerialServerTest() {
    auto [tx, rx] = make_traffic_channel();
    traffic_tx = std::move(tx);
    traffic_rx = std::move(rx);
  }
  ~SerialServerTest() override {
    if (task) stop();
  }

  void start(SerialServerConfig config, std::string query = "", ModbusHookPtr hook = nullptr) {
    auto opened = async::block_on(
        rt, open_serial_server(rt, "serial://" + line.path() + query, config, nullptr));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    task.emplace(async::spawn(
        rt, run_serial_server(std::move(*opened), handle, std::move(hook), traffic_tx, token)));
  }

  SerialServerStats stop() {
    token.cancel();
    auto joined = async::block_on(rt, task->join());
    task.reset();
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->has_value()) << joined->error().message();
    return joined->value_or(SerialServerStats{});
  }

  std::uint16_t message_count() { return handle.store->lock_exclusive()->message_count; }
  std::uint16_t holding(std::size_t a) {
    return handle.store->lock_exclusive()->holding_registers[a];
  }

  async::Runtime rt;
  PtyLine line;
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  async::CancellationToken token;
  TrafficSender traffic_tx;
  TrafficReceiver traffic_rx;
  std::optional<async::JoinHandle<Result<SerialServerStats, ServerError>>> task;
};

SerialServerConfig rtu_config(std::uint8_t unit = 1) {
  return rtu_serial_server_config(unit, 9600).value();
}

TEST_F(SerialServerTest, RtuAnswersItsUnitOnly) {
  start(rtu_config());
  line.write(hex("01 03 00 00 00 01 84 0A"));
  EXPECT_EQ(line.read(), rtu(1, hex("03 02 00 00")));
  ASSERT_EQ(message_count(), 1);

  // Another unit: no reply, not counted by the store.
  line.write(rtu(2, hex("03 00 00 00 01")));
  EXPECT_TRUE(line.read(400ms).empty());
  EXPECT_EQ(message_count(), 1);

  // Unknown function: exception 1; the same to the broadcast address: nothing.
  line.write(rtu(1, hex("41")));
  EXPECT_EQ(line.read(), rtu(1, hex("C1 01")));
  line.write(rtu(0, hex("41")));
  EXPECT_TRUE(line.read(400ms).empty());

  // The store's refusal.
  line.write(rtu(1, hex("03 27 0F 00 02")));
  EXPECT_EQ(line.read(), rtu(1, hex("83 02")));

  auto stats = stop();
  EXPECT_EQ(stats.requests, 3U);
  EXPECT_EQ(stats.ignored, 2U);
  EXPECT_EQ(stats.frame_errors, 0U);
  EXPECT_TRUE(drain(traffic_rx).empty());
}

TEST_F(SerialServerTest, BroadcastsExecuteTheWriteFunctionsWithoutReply) {
  start(rtu_config(7));
  struct Case {
    const char* name;
    Bytes pdu;
    bool executed;
  };
  const std::vector<Case> cases = {
      {"write single coil", hex("05 00 01 FF 00"), true},
      {"write single register", hex("06 00 02 12 34"), true},
      {"write multiple coils", hex("0F 00 08 00 03 01 05"), true},
      {"write multiple registers", hex("10 00 03 00 01 02 00 09"), true},
      {"mask write register", hex("16 00 02 FF 00 00 21"), true},
      {"write file record", hex("15 09 06 00 01 00 02 00 01 BE EF"), true},
      {"read holding registers", hex("03 00 00 00 01"), false},
      {"report server id", hex("11"), false},
      {"a PDU that does not decode", hex("03 00 00 00 00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line.write(rtu(0, c.pdu));
    line.wait_taken();
    EXPECT_TRUE(line.read(300ms).empty());
  }
  auto stats = stop();
  EXPECT_EQ(stats.broadcasts, 6U);
  EXPECT_EQ(stats.ignored, 3U);
  EXPECT_EQ(stats.requests, 0U);
  auto store = handle.store->lock_exclusive();
  EXPECT_EQ(store->coils[1], 1);
  EXPECT_EQ(store->holding_registers[2], (0x1234 & 0xFF00) | (0x0021 & 0x00FF));
  EXPECT_EQ(store->holding_registers[3], 9);
  EXPECT_EQ(store->coils[8], 1);
  EXPECT_EQ(store->coils[10], 1);
  auto record = store->file_records.find({1, 2});
  ASSERT_NE(record, store->file_records.end());
  EXPECT_EQ(record->second, std::vector<std::uint16_t>{0xBEEF});
}

TEST_F(SerialServerTest, RtuFrameErrorsArePublishedOrCountedAndTheLineGoesOn) {
  start(rtu_config());
  Bytes too_long(300, 0x01);
  struct Case {
    const char* name;
    Bytes frame;
    std::string published;  // empty: not published
  };
  const std::vector<Case> cases = {
      {"bad CRC", hex("01 03 00 00 00 01 84 0B"), "Modbus frame checksum mismatch"},
      {"too short", hex("01 03 84"), "invalid Modbus frame: RTU ADU length must be in 4..=256"},
      {"unit above 247", rtu(0, hex("03 00 00 00 01")), ""},  // replaced below
      {"too long", too_long, ""},
      {"two frames without a gap",
       concat({rtu(1, hex("03 00 00 00 01")), rtu(1, hex("03 00 01 00 01"))}),
       "Modbus frame checksum mismatch"},
  };
  std::vector<Case> table = cases;
  Bytes unit_248 = hex("F8 03 00 00 00 01");
  std::uint16_t crc = crc16(unit_248);
  unit_248.push_back(static_cast<std::uint8_t>(crc));
  unit_248.push_back(static_cast<std::uint8_t>(crc >> 8));
  table[2] = {"unit above 247", unit_248,
              "invalid Modbus request: serial unit identifier must be in 0..=247"};
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    line.write(c.frame);
    EXPECT_TRUE(line.read(300ms).empty());
    auto records = drain(traffic_rx);
    if (c.published.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1U);
      EXPECT_EQ(records[0].raw, c.frame);
      EXPECT_EQ(records[0].error, c.published);
    }
    // The next good frame is served.
    line.write(rtu(1, hex("03 00 00 00 01")));
    EXPECT_EQ(line.read(), rtu(1, hex("03 02 00 00")));
  }
  auto stats = stop();
  EXPECT_EQ(stats.frame_errors, table.size());
  EXPECT_EQ(stats.requests, table.size());
}

// A read time-out no longer than the inter-frame time-out ends an RTU frame
// the way silence does, instead of losing it.
TEST_F(SerialServerTest, RtuFrameEndsAtTheReadTimeoutToo) {
  SerialServerConfig config = rtu_config();
  config.inter_frame_timeout = Duration::from_millis(1500);
  start(config, "?read_timeout=100");
  line.write(hex("01 03 00 00 00 01 84 0A"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(line.read(), rtu(1, hex("03 02 00 00")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
  auto stats = stop();
  EXPECT_EQ(stats.requests, 1U);
}

TEST_F(SerialServerTest, AsciiAnswersInUpperCase) {
  start(ascii_serial_server_config(1).value());
  line.write(chars(":010300000001FB\r\n"));
  EXPECT_EQ(line.read(), chars(":0103020000FA\r\n"));
  {
    auto store = handle.store->lock_exclusive();
    store->holding_registers[0] = 0xABCD;
  }
  line.write(chars(":010300000001fb\r\n"));
  EXPECT_EQ(line.read(), ascii(1, hex("03 02 AB CD")));
  EXPECT_EQ(line.read(1ms).size(), 0U);
  auto stats = stop();
  EXPECT_EQ(stats.requests, 2U);
}

TEST_F(SerialServerTest, AsciiFrameErrors) {
  SerialServerConfig config{SerialMode::Ascii, 1, Duration::from_millis(300)};
  start(config, "?read_timeout=2000");
  struct Case {
    const char* name;
    Bytes frame;
    std::string published;  // empty: only counted
  };
  const std::vector<Case> cases = {
      {"odd digit count", chars(":010300000001F\r\n"),
       "invalid Modbus frame: ASCII ADU contains an odd number of hex digits"},
      {"non-hex digit", chars(":01030000G001FB\r\n"),
       "invalid Modbus frame: ASCII ADU contains a non-hex character"},
      {"missing colon", chars("010300000001FB\r\n"),
       "invalid Modbus frame: ASCII ADU must use ':' and CRLF framing"},
      {"bad LRC", chars(":010300000001FC\r\n"), "Modbus frame checksum mismatch"},
      {"missing CR LF, then silence", chars(":010300000001FB"), ""},
      {"bytes after the line end", chars(":010300000001FB\r\n:01"), ""},
      {"an endless line", Bytes(600, '0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line.write(c.frame);
    EXPECT_TRUE(line.read(500ms).empty());
    std::this_thread::sleep_for(400ms);  // let a partial frame time out
    auto records = drain(traffic_rx);
    if (c.published.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1U);
      EXPECT_EQ(records[0].raw, c.frame);
      EXPECT_EQ(records[0].error, c.published);
    }
    line.write(chars(":010300000001FB\r\n"));
    EXPECT_EQ(line.read(), chars(":0103020000FA\r\n"));
  }
  auto stats = stop();
  EXPECT_GE(stats.frame_errors, cases.size());
  EXPECT_EQ(stats.requests, cases.size());
}

TEST_F(SerialServerTest, HookSeesRequestsForTheUnitOnly) {
  auto hook = std::make_shared<ScriptedHook>();
  start(rtu_config(), "", hook);
  // The store's exception passes through on_response.
  line.write(rtu(1, hex("03 27 0F 00 02")));
  EXPECT_EQ(line.read(), rtu(1, hex("83 02")));
  EXPECT_EQ(hook->responses.load(), 1);
  EXPECT_EQ(hook->last_transaction.load(), 0);
  // Broadcasts and frames that do not decode bypass it.
  line.write(rtu(0, hex("06 00 00 00 01")));
  line.read(300ms);
  line.write(rtu(1, hex("41")));
  EXPECT_EQ(line.read(), rtu(1, hex("C1 01")));
  EXPECT_EQ(hook->requests.load(), 1);
  // A dropped response writes nothing but is counted.
  hook->drop = true;
  line.write(rtu(1, hex("03 00 00 00 01")));
  EXPECT_TRUE(line.read(400ms).empty());
  auto stats = stop();
  EXPECT_EQ(stats.requests, 3U);
  EXPECT_EQ(stats.broadcasts, 1U);
}

TEST_F(SerialServerTest, CancelWhileWaitingEndsWithTheCounters) {
  start(rtu_config());
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  auto stats = stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(stats, SerialServerStats{});
}

// The line is claimed in exclusive mode while served; a pseudo-terminal
// whose far end stays open would keep that mode after the close, refusing
// every later open but root's, unless the server's end leaves it.
TEST_F(SerialServerTest, AStoppedServerLeavesTheLineOutOfExclusiveMode) {
  start(rtu_config());
  EXPECT_EQ(transport::testing::exclusive_mode(line.path()), true);
  stop();
  EXPECT_EQ(transport::testing::exclusive_mode(line.path()), false);
}

// A loopback socket of `type` on a port of its own, listening when it is a
// stream socket: whatever an open of its address sends, it sees.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(int type) : fd_(::socket(AF_INET, type | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 4) != 0)) {
      throw std::runtime_error("loopback peer");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // True when a connection or a datagram arrived within `wait`.
  bool reached(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// An open would show itself: a connection reaches the listening peer, and a
// UDP endpoint whose host is no address fails the open with a text of its
// own. A UDP open to a peer sends nothing, so that peer only shows that
// nothing was sent after all.
TEST(SerialServerOpen, RefusesANetworkEndpointBeforeOpeningIt) {
  async::Runtime rt;
  LoopbackPeer tcp_peer(SOCK_STREAM);
  LoopbackPeer udp_peer(SOCK_DGRAM);
  const std::string uris[] = {
      fmt::format("tcp://127.0.0.1:{}", tcp_peer.port()),
      fmt::format("udp://127.0.0.1:{}", udp_peer.port()),
      "udp://localhost:1",
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    auto refused = async::block_on(rt, open_serial_server(rt, uri, rtu_config(), nullptr));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "unsupported protocol: Modbus serial server requires serial:// endpoint");
  }
  EXPECT_FALSE(tcp_peer.reached(200ms));  // nothing connected
  EXPECT_FALSE(udp_peer.reached(0ms));    // nothing was sent
}

TEST(SerialServerOpen, RefusesWhatIsNotASerialPort) {
  async::Runtime rt;
  auto can = async::block_on(rt, open_serial_server(rt, "can://can0", rtu_config(), nullptr));
  ASSERT_FALSE(can.has_value());
  EXPECT_EQ(can.error().message(),
            "unsupported protocol: can is frame-oriented; use the CanIo path instead of "
            "byte-stream Transport");

  // Settings that fail their check close the port again: it can be opened at once.
  PtyLine line;
  SerialServerConfig bad = rtu_config();
  bad.unit_id = 0;
  auto refused =
      async::block_on(rt, open_serial_server(rt, "serial://" + line.path(), bad, nullptr));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: server unit identifier must be in 1..=247");
  EXPECT_EQ(transport::testing::exclusive_mode(line.path()), false);
  auto again =
      async::block_on(rt, open_serial_server(rt, "serial://" + line.path(), rtu_config(), nullptr));
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

}  // namespace
}  // namespace tarvo::modbus
