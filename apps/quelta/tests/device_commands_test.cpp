// "read_device" and "write_device" against started single-device runtimes.

#include "quelta/app/device_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device_commands_fixture.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace quelta::app {
namespace {

using namespace std::chrono_literals;
namespace q = tarvo::quelta;

using DeviceCommandsTest = testing::DeviceCommandsFixture;

// One argument text and the exact reply it must get: "ok: " with the result JSON, or "err: " with
// the message.
struct Case {
  std::string_view command;
  std::string want;
};

// The prefix that argument decoding errors of "read_device" carry; the text after it names the
// refused value and the type that was expected.
constexpr const char* kReadWrapper = "err: invalid args `command` for command `read_device`: ";

// The object form takes its keys in any order and skips unknown keys such as "x". The array form
// needs exactly five elements, in the order deviceId, unitId, area, address, quantity. "dev-1"
// answers any unit, so units 0, 7 and 255 all read. Address 9998 with quantity 2 ends at 9999 and
// still reads.
TEST_F(DeviceCommandsTest, TheArgumentInObjectAndArrayForm) {
  const Case cases[] = {
      {R"({"deviceId":"dev-1","unitId":0,"area":"coils","address":0,"quantity":3})",
       R"(ok: {"type":"bits","values":[false,false,false]})"},
      {R"({"quantity":2,"address":9998,"area":"input_registers","unitId":255,"deviceId":"dev-1","x":[]})",
       R"(ok: {"type":"registers","values":[0,0]})"},
      {R"(["dev-1",7,"discrete_inputs",0,1])", R"(ok: {"type":"bits","values":[false]})"},
      {R"(["dev-1",7,"coils",0])",
       std::string(kReadWrapper) +
           "invalid length 4, expected struct ReadDeviceDto with 5 elements"},
      {R"(["dev-1",7,"coils",0,1,1])",
       std::string(kReadWrapper) + "invalid length 6, expected fewer elements in array"},
      {R"("dev-1")",
       std::string(kReadWrapper) + "invalid type: string \"dev-1\", expected struct ReadDeviceDto"},
      {R"({"deviceId":"dev-1","unitId":256,"area":"coils","address":0,"quantity":1})",
       std::string(kReadWrapper) + "invalid value: integer `256`, expected u8"},
      {R"({"deviceId":"dev-1","unitId":-1,"area":"coils","address":0,"quantity":1})",
       std::string(kReadWrapper) + "invalid value: integer `-1`, expected u8"},
      {R"({"deviceId":"dev-1","unitId":1.0,"area":"coils","address":0,"quantity":1})",
       std::string(kReadWrapper) + "invalid type: floating point `1.0`, expected u8"},
      {R"({"deviceId":"dev-1","unitId":1,"area":"coils","address":65536,"quantity":1})",
       std::string(kReadWrapper) + "invalid value: integer `65536`, expected u16"},
      {R"({"deviceId":"dev-1","unitId":1,"area":"coils","address":0,"quantity":true})",
       std::string(kReadWrapper) + "invalid type: boolean `true`, expected u16"},
      {R"({"deviceId":5,"unitId":1,"area":"coils","address":0,"quantity":1})",
       std::string(kReadWrapper) + "invalid type: integer `5`, expected a string"},
      // Keys in byte order: "address" before "area", whatever the text's order.
      {R"({"area":7,"address":"x","deviceId":"dev-1","unitId":1,"quantity":1})",
       std::string(kReadWrapper) + "invalid type: string \"x\", expected u16"},
      // A faulty key before a missing one; missing ones in field order.
      {R"({"area":7,"deviceId":"dev-1"})",
       std::string(kReadWrapper) + "invalid type: integer `7`, expected a string"},
      {R"({"area":"coils","deviceId":"dev-1"})",
       std::string(kReadWrapper) + "missing field `unitId`"},
      {R"({})", std::string(kReadWrapper) + "missing field `deviceId`"},
  };
  // Each failure is shown with the argument text that caused it.
  for (const Case& c : cases) EXPECT_EQ(read(c.command), c.want) << c.command;
}

// The argument must come under the key "command". Another key, a null body and a bytes body are
// all refused with the wrapper prefix.
TEST_F(DeviceCommandsTest, AMissingOrBytesArgument) {
  EXPECT_EQ(call("read_device", R"({"cmd":{}})"),
            std::string(kReadWrapper) + "command read_device missing required key command");
  EXPECT_EQ(call("write_device", "null"),
            "err: invalid args `command` for command `write_device`: command write_device "
            "missing required key command");
  // InvokeBody{1, 2} is a bytes payload, not JSON, so there is no value to look up under
  // "command".
  EXPECT_EQ(call("read_device", tarvo::shell::InvokeBody{1, 2}),
            std::string(kReadWrapper) +
                "command read_device expected a value for key command but the IPC call used a "
                "bytes payload");
}

// Checks run in a fixed order. First the area name, compared exactly, without case folding or
// trimming. Then the device id, also compared exactly. Then the unit: "dev-2" answers unit 1 only.
// Then the Modbus range checks. At address 65535, quantity 0 gives IllegalDataValue and not an
// address error. With quantity 2 from 9999, or any read from 10000, the reply is
// IllegalDataAddress, so the range ends at 9999.
TEST_F(DeviceCommandsTest, ReadFailuresInTheirOrder) {
  const Case cases[] = {
      // The area is checked before the device is looked up.
      {R"(["nowhere",1,"Coils",0,1])", "err: unknown data area 'Coils'"},
      {R"(["dev-1",1," coils",0,1])", "err: unknown data area ' coils'"},
      {R"(["nowhere",1,"coils",0,1])", "err: device 'nowhere' is not running"},
      {R"(["DEV-1",1,"coils",0,1])", "err: device 'DEV-1' is not running"},
      {R"(["dev-2",2,"coils",65535,0])",
       "err: invalid Quelta runtime operation: no unit 2 on device 'dev-2'"},
      {R"(["dev-2",1,"coils",65535,0])",
       "err: invalid Quelta runtime operation: Modbus exception: IllegalDataValue"},
      {R"(["dev-2",1,"holding_registers",9999,2])",
       "err: invalid Quelta runtime operation: Modbus exception: IllegalDataAddress"},
      {R"(["dev-2",1,"holding_registers",10000,1])",
       "err: invalid Quelta runtime operation: Modbus exception: IllegalDataAddress"},
      {R"(["dev-2",1,"holding_registers",9999,1])", R"(ok: {"type":"registers","values":[0]})"},
      {R"(["dev-1",0,"coils",0,3])", R"(ok: {"type":"bits","values":[false,false,false]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.command), c.want) << c.command;
  // No Modbus limit of 125 or 2000 points.
  const std::string whole = read(R"(["dev-1",0,"input_registers",0,10000])");
  EXPECT_EQ(whole.size(), std::string(R"(ok: {"type":"registers","values":[]})").size() + 19999);
}

// A write checks its area and then its values before it looks up the device. Only JSON true or
// false fit a coil. Only integers from 0 to 65535 fit a register, so 1e2 is refused even though
// its value is whole. Empty lists and out-of-range addresses reach the store and come back as
// Modbus exceptions.
TEST_F(DeviceCommandsTest, WriteChecksTheValuesForTheArea) {
  // The message for a coil value that is not a boolean, such as 1 or null.
  const std::string kBool = "err: coil values must be boolean";
  // The message for a register value that is negative, too large, fractional or not a number.
  const std::string kRange = "err: register values must be in 0..=65535";
  // The message for discrete inputs and input registers, whatever values are given.
  const std::string kNotWritable = "err: only coils and holding registers are writable";
  const Case cases[] = {
      {R"(["dev-1",1,"coils",0,[true,1]])", kBool},
      {R"(["dev-1",1,"coils",0,[null]])", kBool},
      {R"(["dev-1",1,"holding_registers",0,[65536]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,[-1]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,[2.5]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,[1e2]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,[true]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,["1"]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,[[1]]])", kRange},
      {R"(["dev-1",1,"holding_registers",0,[{}]])", kRange},
      {R"(["dev-1",1,"discrete_inputs",0,[]])", kNotWritable},
      {R"(["dev-1",1,"input_registers",0,["anything"]])", kNotWritable},
      // Area and values before the look-up: the device need not run.
      {R"(["nowhere",1,"coils",0,[1]])", kBool},
      {R"(["nowhere",1,"Holding_registers",0,[1]])", "err: unknown data area 'Holding_registers'"},
      {R"(["nowhere",1,"coils",0,[true]])", "err: device 'nowhere' is not running"},
      {R"(["dev-2",3,"coils",0,[]])",
       "err: invalid Quelta runtime operation: no unit 3 on device 'dev-2'"},
      {R"(["dev-1",1,"coils",0,[]])",
       "err: invalid Quelta runtime operation: Modbus exception: IllegalDataValue"},
      {R"(["dev-1",1,"holding_registers",0,[]])",
       "err: invalid Quelta runtime operation: Modbus exception: IllegalDataValue"},
      {R"(["dev-1",1,"holding_registers",9999,[1,2]])",
       "err: invalid Quelta runtime operation: Modbus exception: IllegalDataAddress"},
      {R"(["dev-1",1,"coils",0,5])",
       "err: invalid args `command` for command `write_device`: invalid type: integer `5`, "
       "expected a sequence"},
      {R"(["dev-1",1,"coils",0])",
       "err: invalid args `command` for command `write_device`: invalid length 4, expected "
       "struct WriteDeviceDto with 5 elements"},
      {R"({"values":[true],"unitId":1,"deviceId":"dev-1","area":"coils"})",
       "err: invalid args `command` for command `write_device`: missing field `address`"},
  };
  // Each refused write is shown with its argument text.
  for (const Case& c : cases) EXPECT_EQ(write(c.command), c.want) << c.command;
  // Nothing of the refused writes arrived.
  EXPECT_EQ(read(R"(["dev-1",1,"coils",0,1])"), R"(ok: {"type":"bits","values":[false]})");
  // Coil 0 still false and register 9999 still 0 show that no part of a refused write reached the
  // store.
  EXPECT_EQ(read(R"(["dev-1",1,"holding_registers",9999,1])"),
            R"(ok: {"type":"registers","values":[0]})");
}

// Writes 0, 65535 and 7 to registers 9997 to 9999 of "dev-2". Reading four registers from 9996
// therefore gives [0, 0, 65535, 7].
TEST_F(DeviceCommandsTest, WrittenPointsReadBack) {
  EXPECT_EQ(write(R"({"deviceId":"dev-2","unitId":1,"area":"holding_registers","address":9997,)"
                  R"("values":[0,65535,7]})"),
            "ok: null");
  // Coils 1 to 3 of "dev-1" are written through unit 0 and read back through unit 200. Both units
  // see [false, true, false, true, false] for coils 0 to 4.
  EXPECT_EQ(write(R"(["dev-1",0,"coils",1,[true,false,true]])"), "ok: null");
  EXPECT_EQ(read(R"(["dev-2",1,"holding_registers",9996,4])"),
            R"(ok: {"type":"registers","values":[0,0,65535,7]})");
  EXPECT_EQ(read(R"(["dev-1",200,"coils",0,5])"),
            R"(ok: {"type":"bits","values":[false,true,false,true,false]})");
  // The other device's store is its own.
  EXPECT_EQ(read(R"(["dev-1",1,"holding_registers",9999,1])"),
            R"(ok: {"type":"registers","values":[0]})");
}

// The tick reports a device only when its store changed: a write does that
// (even where no simulation runs), a read does not.
TEST_F(DeviceCommandsTest, AWriteIsReportedAtTheNextTickAndAReadIsNot) {
  // The data events of "dev-1". try_recv returns at once, with or without an event.
  auto data = state_->runtimes.at("dev-1")->subscribe_data();
  // Polls every 10 ms; returns true at the first event within the time given, otherwise false.
  auto next_event = [&](std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = data.try_recv()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Past the device's first tick, which always reports; then all is quiet.
  std::this_thread::sleep_for(300ms);
  // Drops every event queued so far, including the report of the first tick.
  while (data.try_recv()) {
  }
  EXPECT_FALSE(next_event(300ms));
  // A read of 100 coils leaves the store as it was, so the next ticks report nothing.
  EXPECT_EQ(read(R"(["dev-1",1,"coils",0,100])").substr(0, 3), "ok:");
  EXPECT_FALSE(next_event(300ms));
  EXPECT_EQ(write(R"(["dev-1",1,"coils",0,[true]])"), "ok: null");
  // The write changes coil 0, so a tick must report it. The 10 s only bound a slow run.
  EXPECT_TRUE(next_event(10s));
  // One write brings one report; after it the device is quiet again.
  EXPECT_FALSE(next_event(300ms));
}

// A command that took its reference before a stop finds the device gone.
TEST_F(DeviceCommandsTest, ARuntimeStoppedAfterTheLookUpHasNoDevice) {
  // The runtime is stopped directly and stays in state_->runtimes. The command still finds it by
  // id, and the stopped runtime answers "unknown device".
  block_on(rt_, q::stop_runtime(state_->runtimes.at("dev-1")));
  EXPECT_EQ(read(R"(["dev-1",1,"coils",0,1])"),
            "err: invalid Quelta runtime operation: unknown device 'dev-1'");
  EXPECT_EQ(write(R"(["dev-1",1,"coils",0,[true]])"),
            "err: invalid Quelta runtime operation: unknown device 'dev-1'");
}

}  // namespace
}  // namespace quelta::app
