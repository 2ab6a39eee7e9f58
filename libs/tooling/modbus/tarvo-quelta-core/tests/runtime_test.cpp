/*
 * Unit tests for the Quelta runtime: building it from a project, the text of its errors, device
 * lookup by id and unit, status snapshots, its broadcast channels and the per-device entries with
 * their time-zero values. Most tests build a runtime from the two-device project below, which
 * leaves the device map empty. fill_devices then fills that map directly, so lookups and snapshots
 * run against real entries without opening any port. Async calls are driven to completion with
 * block_on on the fixture's runtime.
 */
#include "tarvo/quelta/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/core/sanitizers.hpp"
#include "tarvo/core/testing/memory_limit.hpp"

namespace tarvo::quelta {
namespace {

// Builds a TCP slave whose display name is "Device " followed by the id, so "dev-1" becomes
// "Device dev-1".
SimulationDevice tcp_device(std::string id, std::uint16_t port, UnitMode unit) {
  SimulationDevice d;
  d.id = id;
  d.name = "Device " + id;
  d.connection = SlaveConnection{SlaveConnection::Tcp{port}};
  d.unit = unit;
  return d;
}

// Project "Plant" with one device on a fixed unit 1 (port 5020) and one that answers any unit
// (port 5021); the tests rely on this order and these modes.
QueltaProject two_device_project() {
  QueltaProject p;
  p.name = "Plant";
  p.devices.push_back(tcp_device("dev-1", 5020, UnitMode{UnitMode::Fixed{1}}));
  p.devices.push_back(tcp_device("dev-2", 5021, UnitMode{UnitMode::Any{}}));
  return p;
}

// Fills the device map as a start would, without opening anything.
void fill_devices(QueltaRuntime& rt) {
  // Exclusive lock because entries are inserted; the lock is released when the helper returns.
  std::unique_lock lock(rt.devices->mutex);
  for (const auto& d : rt.project->devices) {
    auto entry = make_device_entry(d);
    // A failed fatal assertion here returns only from this helper, not from the calling test,
    // which would then run on a partly filled map.
    ASSERT_TRUE(entry.has_value());
    rt.devices->entries.emplace(d.id, std::move(*entry));
  }
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Executor that block_on drives the async snapshot calls on.
  tarvo::async::Runtime async_rt_;
};

TEST_F(RuntimeTest, BuildingChecksTheProjectAndAddsNothingToItsText) {
  QueltaProject p = two_device_project();
  // Version 3 is refused, and the error text carries the project's reason with no runtime prefix
  // added.
  p.format_version = 3;
  auto rt = runtime_new(p);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().kind(), RuntimeError::Kind::Project);
  EXPECT_EQ(fmt_runtime_error(rt.error()), "invalid project: unsupported format version 3");

  auto ok = runtime_new(two_device_project());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->project->name, "Plant");
  // A freshly built runtime holds no entries; device_ids still lists the project's ids, in project
  // order.
  EXPECT_TRUE((*ok)->devices->entries.empty());
  EXPECT_EQ((*ok)->device_ids(), (std::vector<std::string>{"dev-1", "dev-2"}));
}

// The program's trial of a new project and quelta-serve's runtime: the
// runtime's refusal as its text, and a project whose copy does not fit in
// the memory left refused with a text too, not thrown at the caller.
TEST(RuntimeBuild, FromATakenInProjectItFailsWithTheTextToShow) {
  QueltaProject refused = two_device_project();
  refused.format_version = 3;
  // The rvalue and lvalue overloads must give the same refusal text.
  auto moved = build_runtime(QueltaProject(refused));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "invalid project: unsupported format version 3");
  auto copied = build_runtime(refused);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), "invalid project: unsupported format version 3");
  auto built = build_runtime(two_device_project());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->device_ids(), (std::vector<std::string>{"dev-1", "dev-2"}));

  // The allocation cannot be made to fail under these sanitizers, so the memory part is skipped
  // there.
  if (core::kUnderAddressSanitizer || core::kUnderThreadSanitizer) {
    GTEST_SKIP() << "no allocation that fails under ASan or TSan";
  }
  QueltaProject huge = two_device_project();
  // A 64 MiB name (67,108,864 bytes) under a 16 MiB limit (16,777,216 bytes) means the copy cannot
  // fit, so the child must return the error text rather than "built".
  huge.devices[0].name.assign(std::size_t{64} << 20, 'n');
  const std::string answer =
      core::testing::in_child_with_memory_limit(std::size_t{16} << 20, [&]() -> std::string {
        auto r = build_runtime(huge);
        return r ? "built" : r.error();
      });
  EXPECT_EQ(answer, "not enough memory to read the project");
}

TEST_F(RuntimeTest, ErrorTexts) {
  struct Case {
    RuntimeError error;
    std::string text;
  };
  // Each error kind adds its own prefix to the reason, and message() must match fmt_runtime_error
  // for every case.
  const Case cases[] = {
      {RuntimeError::from_project(ProjectError::invalid("tick interval must be non-zero")),
       "invalid project: tick interval must be non-zero"},
      {RuntimeError::from_transport(tarvo::transport::TransportError::invalid_configuration(
           "RTU baud rate must be non-zero")),
       "invalid configuration: RTU baud rate must be non-zero"},
      {RuntimeError::invalid_operation("runtime is already started"),
       "invalid Quelta runtime operation: runtime is already started"},
      {RuntimeError::device_failure("dev-9", "period must be non-zero"),
       "device 'dev-9' failed: period must be non-zero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_runtime_error(c.error), c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST_F(RuntimeTest, FindRunningDevice) {
  auto rt = *runtime_new(two_device_project());
  {
    std::shared_lock lock(rt->devices->mutex);
    // Nothing has been filled yet, so even a configured id is reported as unknown.
    auto none = find_running_device(rt->devices->entries, "dev-1", 1);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(fmt_runtime_error(none.error()),
              "invalid Quelta runtime operation: unknown device 'dev-1'");
  }
  fill_devices(*rt);
  std::shared_lock lock(rt->devices->mutex);
  const auto& map = rt->devices->entries;

  auto fixed = find_running_device(map, "dev-1", 1);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ((*fixed)->unit_id, 1);
  EXPECT_FALSE((*fixed)->any_unit);

  // A fixed-unit device refuses any other unit, and the error names both the unit and the device.
  auto wrong_unit = find_running_device(map, "dev-1", 2);
  ASSERT_FALSE(wrong_unit.has_value());
  EXPECT_EQ(fmt_runtime_error(wrong_unit.error()),
            "invalid Quelta runtime operation: no unit 2 on device 'dev-1'");

  // The any-unit device matches every unit from 0 to 255 and always reports unit_id 0 with
  // any_unit set.
  for (int unit : {0, 1, 2, 247, 255}) {
    auto any = find_running_device(map, "dev-2", static_cast<std::uint8_t>(unit));
    ASSERT_TRUE(any.has_value()) << unit;
    EXPECT_EQ((*any)->unit_id, 0);
    EXPECT_TRUE((*any)->any_unit);
  }
  // Ids are compared exactly.
  EXPECT_FALSE(find_running_device(map, "dev-1 ", 1).has_value());
  // Case is not folded, just as trailing spaces are not trimmed on the line above.
  EXPECT_FALSE(find_running_device(map, "DEV-1", 1).has_value());
}

TEST_F(RuntimeTest, SnapshotOfStoppedAndRunningRuntime) {
  auto rt = *runtime_new(two_device_project());
  // With no running state, every device is reported as not running with zero clients.
  const RuntimeSnapshot stopped = tarvo::async::block_on(async_rt_, runtime_snapshot(rt));
  EXPECT_EQ(stopped.project_name, "Plant");
  EXPECT_EQ(stopped.devices, (std::vector<DeviceStatus>{{"dev-1", false, 0}, {"dev-2", false, 0}}));

  fill_devices(*rt);
  // Sets dev-2's client counter to 3; the snapshot reads it back as that device's client count.
  rt->devices->entries.at("dev-2").clients->store(3);
  // Only the presence of running.state makes the snapshot report the devices as running.
  rt->running.state.emplace();
  const RuntimeSnapshot running = tarvo::async::block_on(async_rt_, runtime_snapshot(rt));
  EXPECT_EQ(running.devices, (std::vector<DeviceStatus>{{"dev-1", true, 0}, {"dev-2", true, 3}}));
  rt->running.state.reset();
}

TEST_F(RuntimeTest, RecordsBeforeSubscriptionAreLost) {
  auto rt = *runtime_new(two_device_project());
  // send returns the number of receivers, 0 here, and an event sent before subscribing never
  // reaches the receiver.
  EXPECT_EQ(rt->state_tx.send(StateEvent{StateKind::Started, rt->device_ids()}), 0u);
  auto rx = rt->subscribe_state();
  auto missing = rx.try_recv();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_empty());

  rt->state_tx.send(StateEvent{StateKind::Stopped, rt->device_ids()});
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, StateKind::Stopped);
  EXPECT_EQ(state_kind_name(got->kind), "stopped");

  // Each channel holds its capacity: one more record than that makes a
  // late reader skip exactly one.
  auto data_rx = rt->subscribe_data();
  // Sends records "0" through the capacity value, one more than the channel holds, so the oldest
  // record "0" is dropped.
  for (std::size_t i = 0; i <= kDataChannelCapacity; ++i) {
    rt->data_tx.send(DataEvent{std::to_string(i), {0}});
  }
  auto lag = data_rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_TRUE(lag.error().is_lagged());
  EXPECT_EQ(lag.error().missed, 1u);
  // After the lag is reported, reading resumes at record "1", the oldest one kept.
  EXPECT_EQ(data_rx.try_recv()->device_id, "1");
}

TEST_F(RuntimeTest, ChannelsCloseWhenTheRuntimeAndEveryClonedSenderAreGone) {
  auto rt = *runtime_new(two_device_project());
  auto frames = rt->subscribe_frames();
  auto clients = rt->subscribe_clients();
  // Copying the sender keeps the frames channel alive after the runtime is destroyed.
  auto held = rt->frame_tx;  // as a task's clone
  rt->frame_tx.send(FrameEvent{});
  rt.reset();

  // The clients channel had no other sender, so it is closed as soon as the runtime is gone.
  EXPECT_TRUE(clients.try_recv().error().is_closed());
  // The queued record is still delivered; the clone keeps the channel open.
  EXPECT_TRUE(frames.try_recv().has_value());
  EXPECT_TRUE(frames.try_recv().error().is_empty());
  // Dropping the last clone closes the channel once its queue is empty.
  held = {};
  EXPECT_TRUE(frames.try_recv().error().is_closed());
}

TEST_F(RuntimeTest, DeviceEntryHoldsTheValuesOfTimeZero) {
  SimulationDevice d = tcp_device("dev-1", 502, UnitMode{UnitMode::Fixed{7}});
  d.registers = RegisterMode::Custom;
  // Windows are kept only in Custom register mode; w2 has no unit.
  d.windows.push_back(WindowDef{"w1", DataArea::HoldingRegisters, std::uint8_t{7}, 0, 10});
  d.windows.push_back(WindowDef{"w2", DataArea::Coils, std::nullopt, 5, 2});
  d.simulations.push_back(PointSimulation{
      DataArea::HoldingRegisters, 2, PointFormat::Float, {Simulation::Sine{1000, 10.0, 5.0}}});
  d.simulations.push_back(
      PointSimulation{DataArea::Coils, 5, {}, {Simulation::Constant{PointValue(true)}}});

  auto entry = make_device_entry(d);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->unit_id, 7);
  EXPECT_FALSE(entry->any_unit);
  EXPECT_EQ(entry->clients->load(), 0u);
  EXPECT_EQ(entry->points->states.size(), 2u);
  // The handle must point at the same store as the entry, so serving and simulation see the same
  // registers.
  EXPECT_EQ(entry->handle->store, entry->store);
  ASSERT_TRUE(entry->handle->windows);
  const tarvo::modbus::StoreWindows expected_windows = {
      {"w1", DataArea::HoldingRegisters, std::uint8_t{7}, 0, 10},
      {"w2", DataArea::Coils, std::nullopt, 5, 2}};
  EXPECT_EQ(*entry->handle->windows, expected_windows);
  {
    auto store = entry->store->lock_shared();
    // The float at address 2 takes two registers: the high word 0x40A0 sits at address 2 and the
    // low word is zero.
    EXPECT_EQ(store->holding_registers[2], 0x40A0);  // 5.0f
    EXPECT_EQ(store->holding_registers[3], 0x0000);
    EXPECT_EQ(store->coils[5], 1);
    EXPECT_EQ(store->change_counter, 2u);
  }

  // In Full mode the windows are dropped (checked at the end), and an added sine whose first field
  // is zero makes the entry fail.
  d.registers = RegisterMode::Full;
  d.simulations.push_back(
      PointSimulation{DataArea::InputRegisters, 0, {}, {Simulation::Sine{0, 1.0, 0.0}}});
  auto bad = make_device_entry(d);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "period must be non-zero");

  // Removing that simulation makes the device valid again.
  d.simulations.pop_back();
  auto full = make_device_entry(d);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->handle->windows);
}

}  // namespace
}  // namespace tarvo::quelta
