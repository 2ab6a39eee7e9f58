// libmodbus as the client of our TCP and RTU servers.
#include <modbus.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../server_test_support.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/modbus/serial_server.hpp"
#include "tarvo/modbus/tcp_server.hpp"

// Passed to `posix_spawnp` so socat runs with this process's environment, which includes the PATH
// it is looked up in.
extern char** environ;

namespace tarvo::modbus {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A socat-made pair of linked pseudo-terminals.
class SocatPair {
 public:
  // The links are made inside a fresh `mkdtemp` directory, so parallel runs cannot collide on the
  // pty names.
  SocatPair() {
    char tmpl[] = "/tmp/tarvo-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    a_ = dir_ + "/a";
    b_ = dir_ + "/b";
    std::string left = "pty,raw,echo=0,link=" + a_;
    std::string right = "pty,raw,echo=0,link=" + b_;
    char* argv[] = {const_cast<char*>("socat"), left.data(), right.data(), nullptr};
    // A failed spawn leaves `pid_` at -1, so the destructor skips `kill` and `waitpid`.
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // socat creates the links only once both ptys are open, so the constructor waits up to 10 s
    // for both to exist.
    eventually([&] { return std::filesystem::exists(a_) && std::filesystem::exists(b_); }, 10s);
  }
  // The socat child is terminated and reaped before the link directory is removed.
  ~SocatPair() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Resolves the link to the real pty device path, which is then handed to the server and to
  // libmodbus.
  std::string a() const { return std::filesystem::canonical(a_).string(); }
  std::string b() const { return std::filesystem::canonical(b_).string(); }

 private:
  std::string dir_, a_, b_;
  pid_t pid_ = -1;
};

struct ContextDeleter {
  // `unique_ptr` calls this only for a non-null context, so a failed `modbus_new_*` needs no
  // special case.
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

// Sends a raw request through libmodbus and reads the reply from its socket
// until the line is quiet (libmodbus frames only the confirmations of the
// functions it knows). Gives the reply's PDU, or empty.
Bytes raw_call(modbus_t* ctx, const Bytes& unit_and_pdu) {
  if (modbus_send_raw_request(ctx, const_cast<std::uint8_t*>(unit_and_pdu.data()),
                              static_cast<int>(unit_and_pdu.size())) < 0) {
    return {};
  }
  int fd = modbus_get_socket(ctx);
  Bytes adu;
  // The first read may wait up to 2 s for the reply to start; after any bytes arrive, 100 ms of
  // silence ends the reply.
  int wait_ms = 2000;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    std::uint8_t buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    adu.insert(adu.end(), buf, buf + n);
    wait_ms = 100;
  }
  int header = modbus_get_header_length(ctx);  // 7 on TCP, 1 (the unit) on RTU
  // A usable reply needs the header plus a function code: at least 8 bytes on TCP, and on RTU 4
  // (unit, function, two CRC bytes).
  if (adu.size() < static_cast<std::size_t>(header) + (header == 1 ? 3 : 1)) return {};
  Bytes pdu(adu.begin() + header, adu.end());
  // Only RTU frames carry a trailing CRC; TCP replies end with the PDU.
  if (header == 1) pdu.resize(pdu.size() - 2);  // the CRC
  return pdu;
}

// Every function through libmodbus's own calls, the rest as raw requests.
void exercise(modbus_t* ctx) {
  ASSERT_EQ(modbus_set_slave(ctx, 1), 0);
  // 5, 15, 1, 2
  ASSERT_EQ(modbus_write_bit(ctx, 3, 1), 1);
  std::uint8_t bits_in[] = {1, 0, 1};
  ASSERT_EQ(modbus_write_bits(ctx, 10, 3, bits_in), 3);
  std::uint8_t bits[16] = {};
  ASSERT_EQ(modbus_read_bits(ctx, 0, 13, bits), 13);
  EXPECT_EQ(bits[3], 1);
  EXPECT_EQ(bits[10], 1);
  EXPECT_EQ(bits[11], 0);
  EXPECT_EQ(bits[12], 1);
  ASSERT_EQ(modbus_read_input_bits(ctx, 0, 8, bits), 8);
  EXPECT_EQ(bits[0], 0);
  // 6, 16, 3, 4
  ASSERT_EQ(modbus_write_register(ctx, 1, 0xBEEF), 1);
  std::uint16_t regs_in[] = {1, 2, 3};
  ASSERT_EQ(modbus_write_registers(ctx, 2, 3, regs_in), 3);
  std::uint16_t regs[125] = {};
  ASSERT_EQ(modbus_read_registers(ctx, 0, 5, regs), 5);
  EXPECT_EQ(regs[1], 0xBEEF);
  EXPECT_EQ(regs[4], 3);
  ASSERT_EQ(modbus_read_registers(ctx, 0, 125, regs), 125);
  ASSERT_EQ(modbus_read_input_registers(ctx, 0, 4, regs), 4);
  EXPECT_EQ(regs[0], 0);
  // 22, 23
  ASSERT_EQ(modbus_write_register(ctx, 7, 0x0012), 1);
  ASSERT_EQ(modbus_mask_write_register(ctx, 7, 0xF2F2, 0x0025), 1);
  ASSERT_EQ(modbus_read_registers(ctx, 7, 1, regs), 1);
  // Mask write computes (0x0012 AND 0xF2F2) OR (0x0025 AND NOT 0xF2F2) = 0x0012 OR 0x0005 =
  // 0x0017.
  EXPECT_EQ(regs[0], 0x0017);
  std::uint16_t rw_in[] = {7, 8};
  ASSERT_EQ(modbus_write_and_read_registers(ctx, 20, 2, rw_in, 20, 2, regs), 2);
  EXPECT_EQ(regs[0], 7);
  EXPECT_EQ(regs[1], 8);
  // 17
  std::uint8_t id[MODBUS_MAX_PDU_LENGTH] = {};
  int id_len = modbus_report_slave_id(ctx, sizeof id, id);
  ASSERT_GT(id_len, 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(id), static_cast<std::size_t>(id_len))
                .find("Tarvo Quelta"),
            std::string::npos);
  // A refusal.
  errno = 0;
  // A read at address 9999 must come back as an exception; libmodbus reports it as -1 with `errno`
  // set to its illegal-address code.
  EXPECT_EQ(modbus_read_registers(ctx, 9999, 2, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);

  // The rest, raw.
  EXPECT_EQ(raw_call(ctx, hex("01 07")), hex("07 00"));
  // This request is echoed back as the reply, minus the unit byte.
  EXPECT_EQ(raw_call(ctx, hex("01 08 00 00 12 34")), hex("08 00 00 12 34"));
  auto counter = raw_call(ctx, hex("01 0B"));
  ASSERT_EQ(counter.size(), 5U);
  EXPECT_EQ(counter[0], 0x0B);
  auto log = raw_call(ctx, hex("01 0C"));
  ASSERT_GE(log.size(), 8U);
  EXPECT_EQ(log[0], 0x0C);
  // The second byte counts every byte after itself and the function code.
  EXPECT_EQ(log[1], log.size() - 2);
  EXPECT_EQ(raw_call(ctx, hex("01 15 0B 06 00 01 00 02 00 02 00 0A 00 0B")),
            hex("15 0B 06 00 01 00 02 00 02 00 0A 00 0B"));
  EXPECT_EQ(raw_call(ctx, hex("01 14 07 06 00 01 00 02 00 02")), hex("14 06 05 06 00 0A 00 0B"));
  EXPECT_EQ(raw_call(ctx, hex("01 18 00 00")),
            hex("18 00 12 00 08 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08"));
  auto ident = raw_call(ctx, hex("01 2B 0E 01 00"));
  ASSERT_GE(ident.size(), 7U);
  EXPECT_EQ(Bytes(ident.begin(), ident.begin() + 3), hex("2B 0E 01"));
  // An unsupported function comes back with its high bit set (0x41 becomes 0xC1) and exception
  // code 1.
  EXPECT_EQ(raw_call(ctx, hex("01 41")), hex("C1 01"));
}

TEST(LibmodbusPeer, Tcp) {
  async::Runtime rt;
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  async::CancellationToken token;
  // Port 0 lets the OS choose a free port; the port actually bound is read back from the listener.
  auto bound = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", {}));
  ASSERT_TRUE(bound.has_value());
  int port = bound->listener.local_addr().port();
  auto task = async::spawn(rt, run_tcp_server(rt, std::move(*bound), UnitFilter{handle, 1, false},
                                              nullptr, std::nullopt, token));
  {
    Context ctx(modbus_new_tcp("127.0.0.1", port));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(modbus_connect(ctx.get()), 0);
    exercise(ctx.get());
  }
  // The client context is already closed at this point, so cancelling leaves no session running to
  // wait for.
  token.cancel();
  auto stats = async::block_on(rt, task.join());
  ASSERT_TRUE(stats.has_value());
  // The outer check is the task's join; the inner one is the server's own result, which holds the
  // stats.
  ASSERT_TRUE(stats->has_value());
  // The libmodbus context made exactly one connection.
  EXPECT_EQ((*stats)->accepted, 1U);
}

TEST(LibmodbusPeer, RtuOverAPseudoTerminalPair) {
  SocatPair pair;
  async::Runtime rt;
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  async::CancellationToken token;
  auto opened =
      async::block_on(rt, open_serial_server(rt, "serial://" + pair.a(),
                                             rtu_serial_server_config(1, 9600).value(), nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto task =
      async::spawn(rt, run_serial_server(std::move(*opened), handle, nullptr, std::nullopt, token));
  {
    Context ctx(modbus_new_rtu(pair.b().c_str(), 9600, 'N', 8, 1));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(modbus_connect(ctx.get()), 0);
    // Gives each reply up to 2 s on the slow 9600-baud line.
    modbus_set_response_timeout(ctx.get(), 2, 0);
    exercise(ctx.get());
  }
  token.cancel();
  auto stats = async::block_on(rt, task.join());
  ASSERT_TRUE(stats.has_value());
  ASSERT_TRUE(stats->has_value()) << (*stats).error().message();
  // `exercise` sends well over 20 requests, and none of them may count as a frame error.
  EXPECT_GT((*stats)->requests, 20U);
  EXPECT_EQ((*stats)->frame_errors, 0U);
}

}  // namespace
}  // namespace tarvo::modbus
