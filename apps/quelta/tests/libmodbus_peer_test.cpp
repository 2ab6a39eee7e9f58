// libmodbus as the client of a device the page started: the page sets a
// project, starts it, follows the client through its events and stops it.

#include <modbus.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app_test_support.hpp"

namespace quelta::app::testing {
namespace {

// Starts one TCP device through the page's commands, then drives it with libmodbus as a client on
// unit 7: it reads the constant register, writes and reads back register 5, and sends one read the
// device refuses. It then checks the page's events. There should be a started state, a client
// count of 1 and later 0, eight frames for the four request and reply pairs, and a stopped state
// after which the port is free. ModbusFree closes the connection before freeing the context, so
// letting the pointer go is what disconnects.
struct ModbusFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};

class LibmodbusPeerTest : public AppFixture {};

TEST_F(LibmodbusPeerTest, APageStartedDeviceServesLibmodbusAndThePageFollowsIt) {
  const std::uint16_t port = free_port();
  // The fixed unit_id 7 must match modbus_set_slave below, and the constant simulation puts 1234
  // into holding register 0.
  const std::string project = fmt::format(
      R"({{"format_version": 2, "name": "Peer", "tick_interval_ms": 50, "devices": [{{)"
      R"("id": "plc", "name": "PLC", "connection": {{"type": "tcp", "port": {}}},)"
      R"("unit": {{"mode": "fixed", "unit_id": 7}}, "registers": "full",)"
      R"("simulations": [{{"area": "holding_registers", "address": 0, "format": "unsigned",)"
      R"("sim": {{"kind": "constant", "value": {{"U16": 1234}}}}}}], "fault": {{}}}}]}})",
      port);
  ASSERT_EQ(call("set_project", object_args({{"json", JsonValue(project)}})).substr(0, 3), "ok:");
  ASSERT_EQ(call("start"), "ok:null");
  ASSERT_TRUE(received("quelta:state", 1));
  EXPECT_EQ(payloads("quelta:state")[0], started("plc"));

  {
    // Keeping the context in this inner block means its deleter disconnects at the closing brace,
    // which is what drops the client count to 0 checked afterwards.
    std::unique_ptr<modbus_t, ModbusFree> ctx(modbus_new_tcp("127.0.0.1", port));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(modbus_set_slave(ctx.get(), 7), 0);
    ASSERT_EQ(modbus_connect(ctx.get()), 0) << modbus_strerror(errno);
    ASSERT_TRUE(received("quelta:clients", 1));
    EXPECT_EQ(payloads("quelta:clients")[0], clients("plc", 1));

    std::uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(ctx.get(), 0, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(reg, 1234);
    ASSERT_EQ(modbus_write_register(ctx.get(), 5, 77), 1) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(ctx.get(), 5, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(reg, 77);
    // A request the device refuses reaches the page as an exception frame.
    ASSERT_EQ(modbus_read_registers(ctx.get(), 9999, 2, &reg), -1);
  }
  ASSERT_TRUE(received("quelta:clients", 2));
  EXPECT_EQ(payloads("quelta:clients")[1], clients("plc", 0));

  // Each request and each reply, in order.
  ASSERT_TRUE(received("quelta:frame", 8));
  auto frames = payloads("quelta:frame");
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_NE(frames[0].find(R"({"device_id":"plc","direction":"recv","unit_id":7,)"),
            std::string::npos);
  EXPECT_NE(
      frames[0].find(R"("function":3,"is_exception":false,"raw":[3,0,0,0,1],"kind":"decoded"})"),
      std::string::npos);
  EXPECT_NE(frames[1].find(R"("direction":"send")"), std::string::npos);
  // The reply carries a byte count of 2, then 1234 big-endian: 4 * 256 + 210 = 1234.
  EXPECT_NE(frames[1].find(R"("raw":[3,2,4,210])"), std::string::npos);
  EXPECT_NE(frames[2].find(R"("function":6,)"), std::string::npos);
  // 131 is 128 + 3, the exception form of function 3, followed by exception code 2.
  EXPECT_NE(frames[7].find(R"("function":3,"is_exception":true,"raw":[131,2],)"),
            std::string::npos);
  EXPECT_TRUE(received("quelta:data", 1));

  ASSERT_EQ(call("stop"), "ok:null");
  ASSERT_TRUE(received("quelta:state", 2));
  EXPECT_EQ(payloads("quelta:state")[1], stopped("plc"));
  EXPECT_TRUE(port_is_free(port));
}

}  // namespace
}  // namespace quelta::app::testing
