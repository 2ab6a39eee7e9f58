// A device whose server ends on its own (its serial line hung up): it leaves
// the running devices with one "stopped" event that says why, and starts
// again once the line is back, whatever stop, replacement or start meets it.

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "app_test_support.hpp"
#include "quelta/app/lifecycle.hpp"
#include "tarvo/modbus/rtu.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"
#include "tarvo/transport/testing/pty_line.hpp"

namespace quelta::app::testing {
namespace {

using tarvo::transport::testing::PtyLine;

SimulationDevice serial_device(std::string id, const std::string& path) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = d.id;
  d.connection = tarvo::quelta::SlaveConnection{tarvo::quelta::SlaveConnection::Serial{
      "serial://" + path, tarvo::quelta::SerialMode::Rtu, 9600}};
  d.unit = tarvo::quelta::UnitMode{tarvo::quelta::UnitMode::Fixed{1}};
  d.simulations.push_back(tarvo::quelta::PointSimulation{
      tarvo::quelta::DataArea::HoldingRegisters, 0, std::nullopt,
      tarvo::quelta::Simulation{
          tarvo::quelta::Simulation::Constant{tarvo::quelta::PointValue{std::uint16_t{42}}}}});
  return d;
}

std::string rtu(std::vector<std::uint8_t> pdu) {
  auto adu = tarvo::modbus::encode_rtu_adu(1, pdu);
  return std::string(adu->begin(), adu->end());
}

// Whether the device on the line answers a read of its simulated register.
bool serves(const PtyLine& line) {
  return line.write(rtu({3, 0, 0, 0, 1})) && line.read(3s, 100ms) == rtu({3, 2, 0, 42});
}

std::string hung_up(const PtyLine& line) {
  return fmt::format(
      R"({{"kind":"stopped","device_ids":["line"],"error":"connection closed: serial port {} closed"}})",
      line.path());
}

class DeviceEndTest : public AppFixture {
 protected:
  std::size_t count(std::string_view name, const std::string& payload) {
    auto all = payloads(name);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), payload));
  }
  // The number of "stopped" events of the line, with and without a reason.
  std::size_t stops_of_line() {
    std::size_t n = 0;
    for (const auto& p : payloads("quelta:state")) {
      n += p.starts_with(R"({"kind":"stopped","device_ids":["line"])") ? 1 : 0;
    }
    return n;
  }
  std::shared_ptr<tarvo::quelta::QueltaRuntime> runtime_of(std::string id) {
    return tarvo::async::block_on(rt_, find_runtime(state_, std::move(id)));
  }
  static asio::awaitable<void> put_runtime(std::shared_ptr<AppState> state, std::string id,
                                           std::shared_ptr<tarvo::quelta::QueltaRuntime> runtime) {
    auto guard = co_await state->runtimes_lock.lock();
    state->runtimes.insert_or_assign(std::move(id), std::move(runtime));
  }

  PtyLine line_;
};

TEST_F(DeviceEndTest, ALineThatGoesAwayStopsItsDeviceWhichStartsAgainOnceItIsBack) {
  ASSERT_TRUE(line_.plugged());
  const std::uint16_t port = free_port();
  ASSERT_EQ(set_project(project_of({serial_device("line", line_.path()), tcp_device("t", port)}))
                .substr(0, 3),
            "ok:");
  ASSERT_EQ(call("start"), "ok:null");
  ASSERT_TRUE(serves(line_));

  line_.unplug();
  ASSERT_TRUE(eventually([&] { return count("quelta:state", hung_up(line_)) == 1; }))
      << fmt::format("{}", fmt::join(payloads("quelta:state"), "\n"));
  EXPECT_TRUE(eventually([&] { return running_ids() == std::vector<std::string>{"t"}; }));
  EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"line", false, 0}, {"t", true, 0}}));
  const tarvo::json::JsonArray read{JsonValue("line"), JsonValue(1), JsonValue("coils"),
                                    JsonValue(0), JsonValue(1)};
  EXPECT_EQ(call("read_device", object_args({{"command", JsonValue(read)}})),
            "error:device 'line' is not running");
  // Its runtime is gone, so its four receivers go; the other device's stay.
  EXPECT_TRUE(eventually([&] { return forwarded_count() == 4; }));
  EXPECT_FALSE(port_is_free(port));

  // While the line is away the start fails as it would have at first.
  const std::string refused = start_device("line");
  EXPECT_TRUE(refused.starts_with("error:serial port open failed: open " + line_.path()))
      << refused;
  EXPECT_TRUE(running_ids() == std::vector<std::string>{"t"});

  line_.plug();
  ASSERT_EQ(start_device("line"), "ok:null");
  EXPECT_TRUE(serves(line_));
  EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"line", true, 0}, {"t", true, 0}}));

  // Gone again, and back through "start", which leaves the running one be.
  line_.unplug();
  ASSERT_TRUE(eventually([&] { return count("quelta:state", hung_up(line_)) == 2; }));
  EXPECT_TRUE(eventually([&] { return running_ids() == std::vector<std::string>{"t"}; }));
  line_.plug();
  ASSERT_EQ(call("start"), "ok:null");
  EXPECT_TRUE(serves(line_));
  EXPECT_EQ(running_ids(), (std::vector<std::string>{"line", "t"}));
  EXPECT_EQ(count("quelta:state", started("t")), 1u);
  EXPECT_TRUE(eventually([&] { return count("quelta:state", started("line")) == 3; }));

  // A stop asked for says no reason.
  ASSERT_EQ(stop_device("line"), "ok:null");
  ASSERT_TRUE(eventually([&] { return count("quelta:state", stopped("line")) == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stops_of_line(), 3u);
}

// Exclusive terminal mode outlives the close on a pseudo-terminal whose far
// end stays open (socat), and would refuse the next start by anyone but
// root: every stop gives the line up out of that mode. The tests run as
// root, so they ask the terminal for the mode.
TEST_F(DeviceEndTest, EveryStopLeavesTheLineOutOfExclusiveMode) {
  ASSERT_TRUE(line_.plugged());
  const QueltaProject project = project_of({serial_device("line", line_.path())});
  ASSERT_EQ(set_project(project).substr(0, 3), "ok:");
  for (const std::string command : {"stop_device", "stop", "set_project"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(start_device("line"), "ok:null");
    EXPECT_EQ(line_.exclusive(), true);
    tarvo::json::JsonValue args;
    if (command == "stop_device") args = object_args({{"deviceId", JsonValue("line")}});
    if (command == "set_project") args = object_args({{"json", JsonValue(pretty(project))}});
    ASSERT_EQ(call(command, std::move(args)).substr(0, 3), "ok:");
    EXPECT_EQ(line_.exclusive(), false);
  }
}

// A runtime that stopped by itself and is not yet taken out of the map: a
// start replaces it, and taking it out later leaves the new one alone.
TEST_F(DeviceEndTest, AStartReplacesAStoppedRuntimeWhichIsNeverTakenOutInItsPlace) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(set_project(project_of({tcp_device("a", port)})).substr(0, 3), "ok:");
  auto stale = tarvo::quelta::runtime_new(project_of({tcp_device("a", port)}));
  ASSERT_TRUE(stale.has_value());
  tarvo::async::block_on(rt_, put_runtime(state_, "a", *stale));
  EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"a", false, 0}}));

  ASSERT_EQ(start_device("a"), "ok:null");
  auto fresh = runtime_of("a");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, *stale);
  EXPECT_FALSE(port_is_free(port));
  EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"a", true, 0}}));

  tarvo::async::block_on(rt_, forget_ended_runtime(state_, "a", *stale));
  EXPECT_EQ(runtime_of("a"), fresh);
  EXPECT_EQ(start_device("a"), "ok:null");  // running: nothing happens
  EXPECT_EQ(forwarded_count(), 4u);
  ASSERT_TRUE(received("quelta:state", 1));
  ASSERT_EQ(stop_device("a"), "ok:null");
  tarvo::async::block_on(rt_, forget_ended_runtime(state_, "a", fresh));
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(port_is_free(port));
}

// A stop that meets the line going away, in either order: whichever comes
// first to the runtime stops the device, the page hears of it once (with
// the reason when the line came first), and nothing stays in the map.
TEST_F(DeviceEndTest, AStopMeetingAnEndingLineLeavesOneStoppedEventAndNoRuntime) {
  struct Case {
    std::string command;
    bool line_first;
  };
  const Case cases[] = {{"stop_device", true}, {"stop_device", false}, {"stop", true},
                        {"stop", false},       {"set_project", true},  {"set_project", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.line_first ? ", the line first" : ", the stop first"));
    line_.plug();
    const QueltaProject project = project_of({serial_device("line", line_.path())});
    ASSERT_EQ(set_project(project).substr(0, 3), "ok:");
    const std::size_t stops_before = stops_of_line();
    ASSERT_EQ(start_device("line"), "ok:null");
    auto runtime = runtime_of("line");
    ASSERT_NE(runtime, nullptr);
    // Holding its lifecycle lock lines the two stops up in the order wanted.
    auto held = tarvo::async::block_on(rt_, runtime->lifecycle.lock());

    auto ask = [&] {
      tarvo::json::JsonValue args;
      if (c.command == "stop_device") args = object_args({{"deviceId", JsonValue("line")}});
      if (c.command == "set_project") args = object_args({{"json", JsonValue(pretty(project))}});
      auto answer = start_call(c.command, std::move(args));
      std::this_thread::sleep_for(200ms);  // waiting for the runtime by now
      return answer;
    };
    auto end_line = [&] {
      line_.unplug();
      // The lock holds the running state still.
      EXPECT_TRUE(eventually(
          [&] { return runtime->running.state->devices.at(0).server_task.is_finished(); }));
      std::this_thread::sleep_for(100ms);  // the device's own stop waits for the lock
    };
    std::optional<std::future<ReplyOutcome>> answer;
    if (c.line_first) {
      end_line();
      answer = ask();
    } else {
      answer = ask();
      end_line();
    }
    held.unlock();
    runtime.reset();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(wait(*answer).substr(0, 3), "ok:");
    EXPECT_TRUE(eventually([&] { return running_ids().empty(); }));
    std::this_thread::sleep_for(300ms);
    const std::size_t stops = stops_of_line() - stops_before;
    // "set_project" ends the forwarders, which may take the event along.
    if (c.command == "set_project") {
      EXPECT_LE(stops, 1u);
    } else {
      EXPECT_EQ(stops, 1u);
      EXPECT_EQ(count("quelta:state", hung_up(line_)) > 0, c.line_first);
    }
    EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"line", false, 0}}));
    ASSERT_EQ(call("stop"), "ok:null");
    seen_.clear();
  }
}

}  // namespace
}  // namespace quelta::app::testing
