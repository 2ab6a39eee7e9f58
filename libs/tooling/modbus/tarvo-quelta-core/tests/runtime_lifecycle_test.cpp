#include "tarvo/quelta/runtime_lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/modbus/rtu.hpp"
#include "tarvo/modbus/testing/ports.hpp"
#include "tarvo/modbus/testing/raw_client.hpp"
#include "tarvo/transport/testing/pty_line.hpp"

namespace tarvo::quelta {
namespace {

using namespace std::chrono_literals;
using tarvo::async::block_on;

using tarvo::modbus::testing::free_port;
using tarvo::modbus::testing::port_is_free;
using tarvo::modbus::testing::PortHolder;
using tarvo::modbus::testing::stop_accepting;
using tarvo::transport::testing::PtyLine;

using Client = tarvo::modbus::testing::RawClient;

SimulationDevice tcp_device(std::string id, std::uint16_t port, UnitMode unit) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = d.id;
  d.connection = SlaveConnection{SlaveConnection::Tcp{port}};
  d.unit = unit;
  return d;
}

SimulationDevice serial_device(std::string id, std::string uri, SerialMode mode, std::uint32_t baud,
                               UnitMode unit) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = d.id;
  d.connection = SlaveConnection{SlaveConnection::Serial{std::move(uri), mode, baud}};
  d.unit = unit;
  return d;
}

const UnitMode kUnit1{UnitMode::Fixed{1}};
const UnitMode kAnyUnit{UnitMode::Any{}};

QueltaProject project_of(std::vector<SimulationDevice> devices) {
  QueltaProject p;
  p.name = "Lifecycle";
  p.tick_interval_ms = 60000;
  p.devices = std::move(devices);
  return p;
}

std::vector<std::uint8_t> read_holding(std::uint16_t address, std::uint16_t count) {
  return {3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

// Receivers on all four channels, to see everything a runtime publishes.
struct Channels {
  explicit Channels(const QueltaRuntime& rt)
      : state(rt.subscribe_state()),
        frames(rt.subscribe_frames()),
        data(rt.subscribe_data()),
        clients(rt.subscribe_clients()) {}

  std::vector<StateEvent> states() {
    std::vector<StateEvent> out;
    for (auto r = state.try_recv(); r; r = state.try_recv()) out.push_back(*r);
    return out;
  }
  std::vector<FrameEvent> frame_events() {
    std::vector<FrameEvent> out;
    for (auto r = frames.try_recv(); r; r = frames.try_recv()) out.push_back(*r);
    return out;
  }
  // The frame events of the next two seconds, or fewer once `count` came.
  std::vector<FrameEvent> frame_events_until(std::size_t count) {
    std::vector<FrameEvent> out;
    for (int i = 0; i < 100 && out.size() < count; ++i) {
      auto more = frame_events();
      out.insert(out.end(), more.begin(), more.end());
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }
  bool all_empty() {
    return nothing_in(state) && nothing_in(frames) && nothing_in(data) && nothing_in(clients);
  }
  template <class T>
  static bool nothing_in(tarvo::async::BroadcastReceiver<T>& rx) {
    auto r = rx.try_recv();
    return !r && r.error().is_empty();
  }

  tarvo::async::BroadcastReceiver<StateEvent> state;
  tarvo::async::BroadcastReceiver<FrameEvent> frames;
  tarvo::async::BroadcastReceiver<DataEvent> data;
  tarvo::async::BroadcastReceiver<ClientsEvent> clients;
};

class RuntimeLifecycleTest : public ::testing::Test {
 protected:
  std::shared_ptr<QueltaRuntime> build(QueltaProject p) {
    auto rt = runtime_new(std::move(p));
    EXPECT_TRUE(rt.has_value()) << fmt_runtime_error(rt.error());
    return *rt;
  }
  Result<void, StartError> start(const std::shared_ptr<QueltaRuntime>& rt) {
    return block_on(async_rt_, start_runtime(rt, async_rt_, nullptr));
  }
  void stop(const std::shared_ptr<QueltaRuntime>& rt) { block_on(async_rt_, stop_runtime(rt)); }
  std::size_t running_devices(const QueltaRuntime& rt) {
    std::shared_lock lock(rt.devices->mutex);
    return rt.devices->entries.size();
  }

  tarvo::async::Runtime async_rt_;
};

TEST_F(RuntimeLifecycleTest, AProjectWithoutDevicesStartsOnlyTheTick) {
  auto rt = build(project_of({}));
  Channels ch(*rt);
  ASSERT_TRUE(start(rt).has_value());
  ASSERT_TRUE(rt->running.state.has_value());
  EXPECT_TRUE(rt->running.state->devices.empty());
  EXPECT_TRUE(rt->running.state->tick_task.has_value());
  EXPECT_EQ(running_devices(*rt), 0u);
  stop(rt);
  EXPECT_EQ(ch.states(),
            (std::vector<StateEvent>{{StateKind::Started, {}}, {StateKind::Stopped, {}}}));
}

TEST_F(RuntimeLifecycleTest, StartServesTheTimeZeroValuesAndStopUndoesEverything) {
  const std::uint16_t p1 = free_port(), p2 = free_port();
  SimulationDevice fixed = tcp_device("fixed", p1, kUnit1);
  fixed.simulations.push_back(
      PointSimulation{DataArea::HoldingRegisters, 5, std::nullopt,
                      Simulation{Simulation::Constant{PointValue{std::uint16_t{77}}}}});
  auto rt = build(project_of({fixed, tcp_device("any", p2, kAnyUnit)}));
  Channels ch(*rt);
  stop(rt);  // not started: nothing to do, nothing sent
  EXPECT_TRUE(ch.all_empty());

  ASSERT_TRUE(start(rt).has_value());
  {
    std::shared_lock lock(rt->devices->mutex);
    auto entry = find_running_device(rt->devices->entries, "fixed", 1);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ((*entry)->store->lock_shared()->holding_registers[5], 77);
    auto any = find_running_device(rt->devices->entries, "any", 200);
    ASSERT_TRUE(any.has_value());
    EXPECT_TRUE((*any)->any_unit);
    EXPECT_EQ((*any)->unit_id, 0);
  }
  ASSERT_EQ(rt->running.state->devices.size(), 2u);
  for (const RunningDevice& d : rt->running.state->devices) {
    EXPECT_TRUE(d.server_task.valid()) << d.id;
    EXPECT_EQ(d.forwarder_tasks.size(), 2u) << d.id;
  }

  auto again = start(rt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            (StartError{RuntimeError::invalid_operation("runtime is already started"), {}}));

  {
    // Devices without a fault profile still have a hook: their traffic is
    // published. A fixed device's hook knows only its own unit.
    Client fixed_client(p1), any_client(p2);
    ASSERT_TRUE(fixed_client.connected() && any_client.connected());
    EXPECT_EQ(fixed_client.request(1, read_holding(5, 1)),
              (std::vector<std::uint8_t>{3, 2, 0, 77}));
    EXPECT_EQ(fixed_client.request(5, read_holding(5, 1)), (std::vector<std::uint8_t>{0x83, 11}));
    EXPECT_EQ(any_client.request(9, read_holding(0, 1)), (std::vector<std::uint8_t>{3, 2, 0, 0}));
  }
  const std::vector<FrameEvent> frames = ch.frame_events_until(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].device_id, "fixed");
  EXPECT_EQ(frames[0].direction, FrameDirection::Recv);
  EXPECT_EQ(frames[1].raw, (std::vector<std::uint8_t>{3, 2, 0, 77}));
  EXPECT_EQ(frames[2].device_id, "any");
  EXPECT_EQ(frames[2].header().unit_id, 9);

  stop(rt);
  EXPECT_EQ(running_devices(*rt), 0u);
  EXPECT_FALSE(rt->running.state.has_value());
  EXPECT_FALSE(Client(p1).connected());
  EXPECT_FALSE(Client(p2).connected());
  {
    std::shared_lock lock(rt->devices->mutex);
    EXPECT_EQ(fmt_runtime_error(find_running_device(rt->devices->entries, "fixed", 1).error()),
              "invalid Quelta runtime operation: unknown device 'fixed'");
  }
  auto states = ch.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), (StateEvent{StateKind::Started, {"fixed", "any"}}));
  EXPECT_EQ(states.back(), (StateEvent{StateKind::Stopped, {"fixed", "any"}}));
  EXPECT_EQ(states.size(), 2u);
  stop(rt);  // already stopped: nothing sent
  EXPECT_TRUE(ch.states().empty());

  // A stopped runtime starts again on the same ports.
  ASSERT_TRUE(start(rt).has_value());
  Client back(p1);
  EXPECT_TRUE(back.connected());
  EXPECT_EQ(back.request(1, read_holding(5, 1)), (std::vector<std::uint8_t>{3, 2, 0, 77}));
  stop(rt);
}

// The frame records carry the bytes on the wire, not a re-encoding: a coil
// write whose last byte has its unused high bits set is published with them.
TEST_F(RuntimeLifecycleTest, FrameRecordsCarryTheRequestAndReplyAsTheyWent) {
  const std::uint16_t port = free_port();
  auto rt = build(project_of({tcp_device("coils", port, kUnit1)}));
  Channels ch(*rt);
  ASSERT_TRUE(start(rt).has_value());
  const std::vector<std::uint8_t> request = {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0xFD};
  const std::vector<std::uint8_t> reply = {0x0F, 0x00, 0x00, 0x00, 0x03};
  {
    Client client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request(1, request), reply);
    EXPECT_EQ(client.request(1, {0x2A}), (std::vector<std::uint8_t>{0xAA, 0x01}));
  }
  const std::vector<FrameEvent> frames = ch.frame_events_until(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].direction, FrameDirection::Recv);
  EXPECT_EQ(frames[0].raw, request);
  EXPECT_EQ(frames[0].header().function, 0x0F);
  EXPECT_EQ(frames[1].direction, FrameDirection::Send);
  EXPECT_EQ(frames[1].raw, reply);
  EXPECT_FALSE(frames[1].header().is_exception);
  // A PDU that does not decode reaches the hook not at all: the forwarder
  // reports the whole frame as received, and the exception reply goes unreported.
  EXPECT_EQ(frames[2].kind(), FrameKind::Undecodable);
  EXPECT_EQ(frames[2].raw, (std::vector<std::uint8_t>{0, 2, 0, 0, 0, 2, 1, 0x2A}));
  EXPECT_EQ(frames[2].error(), "unsupported Modbus function 0x2A");
  stop(rt);
}

// Start and stop queue up on the lifecycle lock in the order they came: a
// stop that arrives while a start is under way stops what that start set up.
TEST_F(RuntimeLifecycleTest, AStopBehindAStartStopsWhatItStarted) {
  const std::uint16_t port = free_port();
  auto rt = build(project_of({tcp_device("a", port, kUnit1)}));
  Channels ch(*rt);
  auto held = block_on(async_rt_, rt->lifecycle.lock());
  auto starting = tarvo::async::spawn(async_rt_, start_runtime(rt, async_rt_, nullptr));
  std::this_thread::sleep_for(100ms);  // the start is waiting for the lock by now
  auto stopping = tarvo::async::spawn(async_rt_, stop_runtime(rt));
  std::this_thread::sleep_for(100ms);
  held.unlock();
  auto stopped = block_on(async_rt_, stopping.join());
  ASSERT_TRUE(stopped.has_value());
  auto started = block_on(async_rt_, starting.join());
  ASSERT_TRUE(started.has_value() && started->has_value());
  EXPECT_FALSE(rt->running.state.has_value());
  EXPECT_TRUE(port_is_free(port));
  auto states = ch.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].kind, StateKind::Started);
  EXPECT_EQ(states[1].kind, StateKind::Stopped);
}

// A start that fails after devices were set up must leave no listener, no
// forwarder and no event behind, and must be possible again once the cause
// is gone.
TEST_F(RuntimeLifecycleTest, AFailedStartLeavesNothingBehindAndCanBeRetried) {
  const std::uint16_t p1 = free_port(), p2 = free_port();
  PortHolder taken(p2);
  ASSERT_TRUE(taken.bound());
  auto rt = build(project_of({tcp_device("a", p1, kUnit1), tcp_device("b", p2, kUnit1)}));
  Channels ch(*rt);

  auto r = start(rt);
  ASSERT_FALSE(r.has_value());
  // The text names the address alone; the start says which device it was.
  EXPECT_EQ(r.error().device_id, "b");
  EXPECT_EQ(r.error().error.kind(), RuntimeError::Kind::Server);
  EXPECT_EQ(
      fmt_runtime_error(r.error().error),
      fmt::format(
          "I/O error: failed to bind TCP listener 0.0.0.0:{}: Address already in use (os error 98)",
          p2));
  EXPECT_TRUE(port_is_free(p1));
  EXPECT_FALSE(rt->running.state.has_value());
  EXPECT_EQ(running_devices(*rt), 0u);
  // A forwarder left running would publish the closing count of the first
  // device's server after start returned.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ch.all_empty());

  taken.release();
  ASSERT_TRUE(start(rt).has_value());
  EXPECT_TRUE(Client(p2).connected());
  stop(rt);
  auto states = ch.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].kind, StateKind::Started);
}

// Failures that only the start finds, each after a TCP device was bound.
TEST_F(RuntimeLifecycleTest, SerialFailuresCloseWhatWasOpened) {
  const std::uint16_t tcp_port = free_port();
  // A "tcp" URI is really connected before the serial server refuses it.
  const std::uint16_t peer_port = free_port();
  PortHolder peer(peer_port);
  ASSERT_TRUE(peer.bound());
  struct Case {
    SimulationDevice serial;
    std::string text;
  };
  const Case cases[] = {
      {serial_device("s", "serial:///dev/null", SerialMode::Rtu, 9600, kAnyUnit),
       "invalid Quelta runtime operation: serial device 's' does not support the 'any unit' mode"},
      {serial_device("s", "serial:///dev/null", SerialMode::Rtu, 0, kUnit1),
       "invalid configuration: RTU baud rate must be non-zero"},
      {serial_device("s", "serial:///dev/null", SerialMode::Ascii, 9600,
                     UnitMode{UnitMode::Fixed{248}}),
       "invalid configuration: server unit identifier must be in 1..=247"},
      {serial_device("s", fmt::format("tcp://127.0.0.1:{}", peer_port), SerialMode::Rtu, 9600,
                     kUnit1),
       "unsupported protocol: Modbus serial server requires serial:// endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The project check refuses these projects; the start has its own checks
    // for a runtime whose project came by another way.
    auto rt = build(project_of({tcp_device("t", tcp_port, kUnit1)}));
    auto p = std::make_shared<QueltaProject>(*rt->project);
    p->devices.push_back(c.serial);
    rt->project = p;
    Channels ch(*rt);
    auto r = start(rt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_runtime_error(r.error().error), c.text);
    EXPECT_EQ(r.error().device_id, "s");
    EXPECT_TRUE(port_is_free(tcp_port));
    EXPECT_EQ(running_devices(*rt), 0u);
    EXPECT_TRUE(ch.all_empty());
  }
}

// A serial device claims its line in exclusive terminal mode. On a
// pseudo-terminal whose far end stays open (socat) the mode outlives the
// close and refuses every later open but root's; the tests run as root, so
// they ask the terminal for the mode after each way a run gives its line up.
TEST_F(RuntimeLifecycleTest, AGivenUpLineIsOutOfExclusiveMode) {
  for (const bool roll_back : {false, true}) {
    SCOPED_TRACE(roll_back ? "a start rolled back" : "a stop");
    PtyLine line;
    ASSERT_TRUE(line.plugged());
    std::vector<SimulationDevice> devices{
        serial_device("line", "serial://" + line.path(), SerialMode::Rtu, 9600, kUnit1)};
    // The line after it cannot be opened, after this one was: serial lines
    // open in project order, once every TCP device is bound.
    if (roll_back) {
      devices.push_back(
          serial_device("missing", "serial:///dev/tarvo-missing", SerialMode::Rtu, 9600, kUnit1));
    }
    auto rt = build(project_of(devices));
    auto r = start(rt);
    if (roll_back) {
      ASSERT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << fmt_runtime_error(r.error().error);
      EXPECT_EQ(line.exclusive(), true);
      stop(rt);
    }
    EXPECT_EQ(line.exclusive(), false);
  }
}

// The program's ways out that stop no device find every running line in the
// record the start was given, and release it there; the stop afterwards
// still ends the run as usual.
TEST_F(RuntimeLifecycleTest, ARunningLineIsReleasedThroughTheRecordItsStartWasGiven) {
  PtyLine first;
  PtyLine second;
  ASSERT_TRUE(first.plugged() && second.plugged());
  auto rt = build(project_of(
      {serial_device("a", "serial://" + first.path(), SerialMode::Rtu, 9600, kUnit1),
       serial_device("b", "serial://" + second.path(), SerialMode::Ascii, 9600, kUnit1)}));
  auto lines = std::make_shared<tarvo::transport::LineClaims>();
  auto r = block_on(async_rt_, start_runtime(rt, async_rt_, lines));
  ASSERT_TRUE(r.has_value()) << fmt_runtime_error(r.error().error);
  EXPECT_EQ(lines->held(), 2u);
  EXPECT_EQ(first.exclusive(), true);
  EXPECT_EQ(second.exclusive(), true);
  lines->release_all();
  EXPECT_EQ(first.exclusive(), false);
  EXPECT_EQ(second.exclusive(), false);
  stop(rt);
  EXPECT_EQ(first.exclusive(), false);
  EXPECT_EQ(second.exclusive(), false);
}

// Polls until the condition holds or ten seconds pass.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The registers 0..count of unit 1 read over the line, or nothing.
std::string read_over_line(const PtyLine& line, std::uint16_t count) {
  auto adu = tarvo::modbus::encode_rtu_adu(1, read_holding(0, count));
  if (!adu || !line.write(std::string(adu->begin(), adu->end()))) return {};
  return line.read(3s, 100ms);
}

std::string rtu_reply(std::vector<std::uint8_t> pdu) {
  auto adu = tarvo::modbus::encode_rtu_adu(1, pdu);
  return std::string(adu->begin(), adu->end());
}

// Records what on_device_ended is told.
struct EndedDevices {
  void watch(QueltaRuntime& rt) {
    rt.on_device_ended = [this](const std::shared_ptr<QueltaRuntime>& runtime,
                                const std::string& id) {
      std::lock_guard lock(mutex);
      calls.emplace_back(runtime.get(), id);
    };
  }
  std::vector<std::pair<const QueltaRuntime*, std::string>> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::pair<const QueltaRuntime*, std::string>> calls;
};

class DeviceEndTest : public RuntimeLifecycleTest {
 protected:
  // The state records, waiting until `count` have come.
  std::vector<StateEvent> states_until(Channels& ch, std::size_t count) {
    eventually([&] {
      auto more = ch.states();
      seen_.insert(seen_.end(), more.begin(), more.end());
      return seen_.size() >= count;
    });
    return seen_;
  }
  DeviceStatus status_of(const std::shared_ptr<QueltaRuntime>& rt, std::string_view id) {
    for (auto& d : block_on(async_rt_, runtime_snapshot(rt)).devices) {
      if (d.device_id == id) return d;
    }
    return {};
  }

  std::vector<StateEvent> seen_;
};

// A device whose server ends on its own (its line hung up, its listener
// failed) is stopped alone and says why; the other device of the runtime
// serves on, and a stop afterwards announces only that one.
TEST_F(DeviceEndTest, ADeviceWhoseServerEndsStopsAloneAndSaysWhy) {
  PtyLine line;
  ASSERT_TRUE(line.plugged());
  const std::uint16_t dying_port = free_port(), other_port = free_port();
  struct Case {
    std::string what;
    SimulationDevice dying;
    std::function<void()> end;
    std::string error;
  };
  const Case cases[] = {
      {"the far end of the line closed",
       serial_device("dying", "serial://" + line.path(), SerialMode::Rtu, 9600, kUnit1),
       [&] { line.unplug(); }, "connection closed: serial port " + line.path() + " closed"},
      {"the listener can accept no more", tcp_device("dying", dying_port, kUnit1),
       [&] { ASSERT_TRUE(stop_accepting(dying_port)); },
       "I/O error: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    line.plug();
    seen_.clear();
    auto rt = build(project_of({tcp_device("other", other_port, kUnit1), c.dying}));
    EndedDevices ended;
    ended.watch(*rt);
    Channels ch(*rt);
    ASSERT_TRUE(start(rt).has_value());
    c.end();
    auto states = states_until(ch, 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], (StateEvent{StateKind::Stopped, {"dying"}, c.error}));
    EXPECT_TRUE(eventually([&] { return ended.seen().size() == 1; }));
    EXPECT_EQ(ended.seen(), (decltype(ended.seen()){{rt.get(), "dying"}}));

    EXPECT_EQ(running_devices(*rt), 1u);
    EXPECT_EQ(status_of(rt, "dying"), (DeviceStatus{"dying", false, 0}));
    EXPECT_EQ(status_of(rt, "other"), (DeviceStatus{"other", true, 0}));
    EXPECT_TRUE(block_on(async_rt_, runtime_is_started(rt)));
    {
      std::shared_lock lock(rt->devices->mutex);
      EXPECT_FALSE(find_running_device(rt->devices->entries, "dying", 1).has_value());
    }
    Client client(other_port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request(1, read_holding(0, 1)), (std::vector<std::uint8_t>{3, 2, 0, 0}));
    EXPECT_TRUE(port_is_free(dying_port));

    stop(rt);
    states = states_until(ch, 3);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2], (StateEvent{StateKind::Stopped, {"other"}}));
    EXPECT_FALSE(Client(other_port).connected());
    EXPECT_EQ(ended.seen().size(), 1u);
  }
}

// Once its last device has ended the runtime is stopped: a stop then has
// nothing to announce, and with the line back it starts and serves again.
TEST_F(DeviceEndTest, TheLastDeviceEndingStopsTheRuntimeWhichStartsAgainWithTheLine) {
  PtyLine line;
  ASSERT_TRUE(line.plugged());
  SimulationDevice dev =
      serial_device("line", "serial://" + line.path(), SerialMode::Rtu, 9600, kUnit1);
  dev.simulations.push_back(
      PointSimulation{DataArea::HoldingRegisters, 0, std::nullopt,
                      Simulation{Simulation::Constant{PointValue{std::uint16_t{42}}}}});
  auto rt = build(project_of({dev}));
  EndedDevices ended;
  ended.watch(*rt);
  Channels ch(*rt);
  ASSERT_TRUE(start(rt).has_value());
  EXPECT_EQ(read_over_line(line, 1), rtu_reply({3, 2, 0, 42}));

  line.unplug();
  auto states = states_until(ch, 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1], (StateEvent{StateKind::Stopped,
                                   {"line"},
                                   "connection closed: serial port " + line.path() + " closed"}));
  EXPECT_TRUE(eventually([&] { return !block_on(async_rt_, runtime_is_started(rt)); }));
  EXPECT_EQ(running_devices(*rt), 0u);
  EXPECT_EQ(status_of(rt, "line"), (DeviceStatus{"line", false, 0}));
  stop(rt);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ch.states().empty());

  line.plug();
  ASSERT_TRUE(start(rt).has_value());
  EXPECT_EQ(read_over_line(line, 1), rtu_reply({3, 2, 0, 42}));
  stop(rt);
  states = states_until(ch, 4);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2], (StateEvent{StateKind::Started, {"line"}}));
  EXPECT_EQ(states[3], (StateEvent{StateKind::Stopped, {"line"}}));
  EXPECT_EQ(ended.seen().size(), 1u);
}

// A stop and a line that goes away at the same moment: whichever takes the
// lifecycle lock first stops the device, and it is announced once.
TEST_F(DeviceEndTest, AStopAndAnEndingLineAnnounceTheDeviceOnce) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "the stop first" : "the line first");
    PtyLine line;
    ASSERT_TRUE(line.plugged());
    auto rt = build(project_of(
        {serial_device("line", "serial://" + line.path(), SerialMode::Rtu, 9600, kUnit1)}));
    EndedDevices ended;
    ended.watch(*rt);
    Channels ch(*rt);
    seen_.clear();
    ASSERT_TRUE(start(rt).has_value());

    auto held = block_on(async_rt_, rt->lifecycle.lock());
    std::optional<tarvo::async::JoinHandle<void>> stopping;
    if (stop_first) {
      stopping = tarvo::async::spawn(async_rt_, stop_runtime(rt));
      std::this_thread::sleep_for(100ms);  // queued on the lifecycle lock by now
    }
    line.unplug();
    // The lock holds the state still: the server's task is seen to end.
    EXPECT_TRUE(
        eventually([&] { return rt->running.state->devices[0].server_task.is_finished(); }));
    std::this_thread::sleep_for(100ms);  // the device's own stop is queued too
    if (!stop_first) stopping = tarvo::async::spawn(async_rt_, stop_runtime(rt));
    std::this_thread::sleep_for(100ms);
    held.unlock();
    ASSERT_TRUE(block_on(async_rt_, stopping->join()).has_value());

    std::this_thread::sleep_for(300ms);
    auto states = states_until(ch, 2);
    ASSERT_EQ(states.size(), 2u);
    StateEvent want{StateKind::Stopped, {"line"}};
    if (!stop_first) want.error = "connection closed: serial port " + line.path() + " closed";
    EXPECT_EQ(states[1], want);
    EXPECT_EQ(ended.seen().size(), stop_first ? 0u : 1u);
    EXPECT_FALSE(rt->running.state.has_value());
    EXPECT_EQ(running_devices(*rt), 0u);
  }
}

// The line goes away while a stop and a new start of the same runtime wait:
// the stop ends that run, and the device's own stop, coming after the new
// start, must leave the new run alone.
TEST_F(DeviceEndTest, AnEndingLineNeverStopsTheNextRun) {
  PtyLine line;
  ASSERT_TRUE(line.plugged());
  auto rt = build(project_of(
      {serial_device("line", "serial://" + line.path(), SerialMode::Rtu, 9600, kUnit1)}));
  EndedDevices ended;
  ended.watch(*rt);
  Channels ch(*rt);
  ASSERT_TRUE(start(rt).has_value());

  auto held = block_on(async_rt_, rt->lifecycle.lock());
  auto stopping = tarvo::async::spawn(async_rt_, stop_runtime(rt));
  std::this_thread::sleep_for(100ms);
  auto starting = tarvo::async::spawn(async_rt_, start_runtime(rt, async_rt_, nullptr));
  std::this_thread::sleep_for(100ms);
  line.unplug();
  EXPECT_TRUE(
      eventually([&] { return rt->running.state->devices.at(0).server_task.is_finished(); }));
  std::this_thread::sleep_for(100ms);  // the old run's device stop waits behind both
  line.plug();
  held.unlock();
  ASSERT_TRUE(block_on(async_rt_, stopping.join()).has_value());
  auto started = block_on(async_rt_, starting.join());
  ASSERT_TRUE(started.has_value() && started->has_value());

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(block_on(async_rt_, runtime_is_started(rt)));
  EXPECT_EQ(running_devices(*rt), 1u);
  EXPECT_EQ(read_over_line(line, 1), rtu_reply({3, 2, 0, 0}));
  auto states = states_until(ch, 3);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1], (StateEvent{StateKind::Stopped, {"line"}}));
  EXPECT_EQ(states[2], (StateEvent{StateKind::Started, {"line"}}));
  EXPECT_TRUE(ended.seen().empty());
  stop(rt);
}

}  // namespace
}  // namespace tarvo::quelta
