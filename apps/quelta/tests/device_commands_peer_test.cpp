// libmodbus as a client of a started device while the page's commands read
// and write the same points.

#include <modbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_commands_fixture.hpp"

namespace quelta::app {
namespace {

using DeviceCommandsPeerTest = testing::DeviceCommandsFixture;

// A libmodbus TCP client on the loopback port of a started device. Every request goes to unit 1,
// the only unit "dev-2" answers. The connection is tried once, in the constructor, and `connected`
// tells the test whether it may go on.
struct ModbusClient {
  explicit ModbusClient(std::uint16_t port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    // modbus_new_tcp may give no context, and modbus_connect returns 0 on success, so `connected`
    // holds only when both steps worked.
    connected = ctx != nullptr && modbus_connect(ctx) == 0;
    if (connected) modbus_set_slave(ctx, 1);
  }
  // Closes and frees only a context that was made; the connection is closed before the context is
  // freed.
  ~ModbusClient() {
    if (ctx == nullptr) return;
    modbus_close(ctx);
    modbus_free(ctx);
  }
  modbus_t* ctx;
  bool connected = false;
};

TEST_F(DeviceCommandsPeerTest, TheClientAndTheCommandsSeeOneStore) {
  ModbusClient client(ports_.at("dev-2"));
  ASSERT_TRUE(client.connected) << modbus_strerror(errno);

  ASSERT_EQ(write(R"(["dev-2",1,"holding_registers",10,[1,2,65535]])"), "ok: null");
  std::uint16_t regs[3] = {};
  // modbus_read_registers returns the count it read, so 3 means the whole range arrived, and errno
  // explains a failure.
  ASSERT_EQ(modbus_read_registers(client.ctx, 10, 3, regs), 3) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<std::uint16_t>(regs, regs + 3), (std::vector<std::uint16_t>{1, 2, 65535}));

  const std::uint16_t from_client[2] = {4321, 7};
  ASSERT_EQ(modbus_write_registers(client.ctx, 20, 2, from_client), 2);
  EXPECT_EQ(read(R"(["dev-2",1,"holding_registers",20,2])"),
            R"(ok: {"type":"registers","values":[4321,7]})");
  // The client sets only coil 5, so reading two coils from 4 shows coil 4 still false and coil 5
  // true.
  ASSERT_EQ(modbus_write_bit(client.ctx, 5, 1), 1);
  EXPECT_EQ(read(R"(["dev-2",1,"coils",4,2])"), R"(ok: {"type":"bits","values":[false,true]})");
  ASSERT_EQ(write(R"(["dev-2",1,"coils",0,[true,false,true]])"), "ok: null");
  std::uint8_t bits[3] = {};
  ASSERT_EQ(modbus_read_bits(client.ctx, 0, 3, bits), 3);
  EXPECT_EQ(std::vector<std::uint8_t>(bits, bits + 3), (std::vector<std::uint8_t>{1, 0, 1}));
}

// A write lands under one hold of the store's lock: a client reading the
// same registers meanwhile sees each write whole or not at all.
TEST_F(DeviceCommandsPeerTest, AClientReadingMeanwhileNeverSeesHalfAWrite) {
  ModbusClient client(ports_.at("dev-2"));
  ASSERT_TRUE(client.connected) << modbus_strerror(errno);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0}, failed{0};
  // Reads the 50 registers from 100 until the writes end. Every write puts one value k into all
  // 50, so a register that differs from the first means the read mixed two writes.
  std::thread reader([&] {
    std::uint16_t regs[50];
    while (!done) {
      if (modbus_read_registers(client.ctx, 100, 50, regs) != 50) {
        ++failed;
        continue;
      }
      ++reads;
      for (std::uint16_t r : regs) {
        if (r != regs[0]) ++torn;
      }
    }
  });
  // 300 writes of 50 equal values each; for k = 3 the values text is "[3,3,...,3]".
  for (int k = 1; k <= 300; ++k) {
    std::string values = "[";
    for (int i = 0; i < 50; ++i) values += (i ? "," : "") + std::to_string(k);
    EXPECT_EQ(write(R"(["dev-2",1,"holding_registers",100,)" + values + "]]"), "ok: null");
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Register 149 is the last of the 50, and the last write had k = 300.
  EXPECT_EQ(read(R"(["dev-2",1,"holding_registers",149,1])"),
            R"(ok: {"type":"registers","values":[300]})");
}

}  // namespace
}  // namespace quelta::app
