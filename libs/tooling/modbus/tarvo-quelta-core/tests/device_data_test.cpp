// The application's direct reads and writes of a running device's points.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/quelta/area_values.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"
#include "tarvo/quelta/tasks.hpp"
#include "tarvo/modbus/testing/ports.hpp"

namespace tarvo::quelta {
namespace {

using Bits = AreaValues::Bits;
using Registers = AreaValues::Registers;

// Builds a TCP device whose name repeats its id, with the given unit mode and no simulations.
SimulationDevice tcp_device(std::string id, std::uint16_t port, UnitMode unit) {
  SimulationDevice d;
  d.id = id;
  d.name = id;
  d.connection = SlaveConnection{SlaveConnection::Tcp{port}};
  d.unit = unit;
  return d;
}

// "fixed" (unit 1, a constant 77 at holding register 5) and "any" (every
// unit, no simulation), entered into the device map as a start would,
// without opening anything.
class DeviceDataTest : public ::testing::Test {
 protected:
  // Entries made by make_device_entry go straight into the map under its exclusive lock.
  // read_points, write_points and tick_devices then find both devices while no server runs and
  // ports 5020 and 5021 are never opened.
  void SetUp() override {
    SimulationDevice fixed = tcp_device("fixed", 5020, UnitMode{UnitMode::Fixed{1}});
    fixed.simulations.push_back(
        PointSimulation{DataArea::HoldingRegisters, 5, PointFormat::Unsigned,
                        Simulation{Simulation::Constant{PointValue{std::uint16_t{77}}}}});
    QueltaProject p;
    p.name = "Data";
    p.devices = {fixed, tcp_device("any", 5021, UnitMode{UnitMode::Any{}})};
    auto built = runtime_new(std::move(p));
    ASSERT_TRUE(built.has_value());
    rt_ = *built;
    std::unique_lock lock(rt_->devices->mutex);
    for (const auto& d : rt_->project->devices) {
      auto entry = make_device_entry(d);
      ASSERT_TRUE(entry.has_value());
      rt_->devices->entries.emplace(d.id, std::move(*entry));
    }
  }

  // The map lock is held only for the lookup. The returned shared_ptr keeps the store after the
  // lock is released, and at throws for an unknown id.
  std::shared_ptr<tarvo::modbus::GuardedStore> store(const std::string& id) {
    std::shared_lock lock(rt_->devices->mutex);
    return rt_->devices->entries.at(id).store;
  }
  // Reads the counter under the store's shared lock. The tests compare it before and after an
  // operation to tell whether that operation counted as a change.
  std::uint64_t change_counter(const std::string& id) {
    return store(id)->lock_shared()->change_counter;
  }

  tarvo::async::Runtime async_rt_;
  std::shared_ptr<QueltaRuntime> rt_;
};

// Success is reduced to kind and count, so one string comparison covers both outcomes. Values are
// checked elsewhere against full AreaValues.
std::string text_of(const Result<AreaValues, RuntimeError>& r) {
  if (!r) return fmt_runtime_error(r.error());
  if (const auto* b = std::get_if<Bits>(&r->value))
    return "bits " + std::to_string(b->values.size());
  return "registers " + std::to_string(std::get<Registers>(r->value).values.size());
}

std::string text_of(const Result<void, RuntimeError>& r) {
  return r ? "ok" : fmt_runtime_error(r.error());
}

// These are the texts fmt_runtime_error gives for the two Modbus exceptions the checks raise.
constexpr const char* kIllegalValue =
    "invalid Quelta runtime operation: Modbus exception: IllegalDataValue";
constexpr const char* kIllegalAddress =
    "invalid Quelta runtime operation: Modbus exception: IllegalDataAddress";

// Each area has 10000 points, 0 to 9999: 9999+1 and 0+10000 fit, while 9999+2 and 10000+1 do not.
// 65535+65535 is refused as an address even though the sum passes 65535. The checks run in the
// order device, unit, empty run, range, so the first failing one names the error. Unit Any takes
// 0, 255 and 7 alike, Fixed{1} takes only 1, and ids match case-sensitively.
TEST_F(DeviceDataTest, ReadChecksInOrderAndReachesTheWholeArea) {
  struct Case {
    const char* device;
    std::uint8_t unit;
    DataArea area;
    std::uint16_t address;
    std::uint16_t quantity;
    std::string want;
  };
  const Case cases[] = {
      {"any", 0, DataArea::Coils, 0, 3, "bits 3"},
      {"any", 255, DataArea::DiscreteInputs, 0, 1, "bits 1"},
      {"fixed", 1, DataArea::HoldingRegisters, 9999, 1, "registers 1"},
      {"fixed", 1, DataArea::InputRegisters, 0, 10000, "registers 10000"},
      {"any", 7, DataArea::Coils, 0, 10000, "bits 10000"},
      {"fixed", 1, DataArea::HoldingRegisters, 9999, 2, kIllegalAddress},
      {"fixed", 1, DataArea::HoldingRegisters, 10000, 1, kIllegalAddress},
      {"fixed", 1, DataArea::Coils, 65535, 65535, kIllegalAddress},
      // An empty run is refused before its address is looked at.
      {"fixed", 1, DataArea::Coils, 65535, 0, kIllegalValue},
      {"any", 3, DataArea::InputRegisters, 0, 0, kIllegalValue},
      // The device and its unit come before the run.
      {"fixed", 2, DataArea::Coils, 65535, 0,
       "invalid Quelta runtime operation: no unit 2 on device 'fixed'"},
      {"fixed", 0, DataArea::Coils, 0, 1,
       "invalid Quelta runtime operation: no unit 0 on device 'fixed'"},
      {"other", 1, DataArea::Coils, 65535, 0,
       "invalid Quelta runtime operation: unknown device 'other'"},
      {"FIXED", 1, DataArea::Coils, 0, 1,
       "invalid Quelta runtime operation: unknown device 'FIXED'"},
  };
  // The streamed text names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(rt_->read_points(c.device, c.unit, c.area, c.address, c.quantity)), c.want)
        << c.device << " " << int(c.unit) << " " << c.address << "+" << c.quantity;
  }
}

// Values are planted straight into the store under its exclusive lock. Coils and discrete inputs
// must come back as bools and registers as raw words, with 65535 unchanged, and the counter must
// not move.
TEST_F(DeviceDataTest, ReadGivesEachAreaInItsKindAndChangesNothing) {
  {
    auto s = store("any")->lock_exclusive();
    s->coils[1] = 1;
    s->discrete_inputs[9999] = 1;
    s->holding_registers[0] = 65535;
    s->input_registers[3] = 12;
  }
  const std::uint64_t before = change_counter("any");
  EXPECT_EQ(*rt_->read_points("any", 1, DataArea::Coils, 0, 3),
            (AreaValues{Bits{{false, true, false}}}));
  EXPECT_EQ(*rt_->read_points("any", 1, DataArea::DiscreteInputs, 9998, 2),
            (AreaValues{Bits{{false, true}}}));
  EXPECT_EQ(*rt_->read_points("any", 1, DataArea::HoldingRegisters, 0, 2),
            (AreaValues{Registers{{65535, 0}}}));
  EXPECT_EQ(*rt_->read_points("any", 1, DataArea::InputRegisters, 2, 2),
            (AreaValues{Registers{{0, 12}}}));
  EXPECT_EQ(change_counter("any"), before);
}

// Only coils given bits and holding registers given registers are writable; a mismatched kind is
// refused like a read-only area. The order is device, unit, area and kind, empty run, range. For
// example, unit 9 on fixed fails before its read-only area is looked at.
TEST_F(DeviceDataTest, WriteChecksEverythingBeforeTheFirstPoint) {
  struct Case {
    const char* device;
    std::uint8_t unit;
    DataArea area;
    std::uint16_t address;
    AreaValues values;
    std::string want;
  };
  const std::string kNotWritable =
      "invalid Quelta runtime operation: only coils and holding registers are writable";
  const Case cases[] = {
      {"any", 0, DataArea::DiscreteInputs, 0, {Bits{{true}}}, kNotWritable},
      {"any", 0, DataArea::InputRegisters, 0, {Registers{{1}}}, kNotWritable},
      {"any", 0, DataArea::Coils, 0, {Registers{{1}}}, kNotWritable},
      {"any", 0, DataArea::HoldingRegisters, 0, {Bits{{true}}}, kNotWritable},
      // The pair is checked before the values are counted.
      {"any", 0, DataArea::DiscreteInputs, 0, {Bits{}}, kNotWritable},
      {"any", 0, DataArea::Coils, 0, {Bits{}}, kIllegalValue},
      {"any", 0, DataArea::HoldingRegisters, 65535, {Registers{}}, kIllegalValue},
      {"any", 0, DataArea::Coils, 9999, {Bits{{true, true}}}, kIllegalAddress},
      {"any", 0, DataArea::HoldingRegisters, 10000, {Registers{{1}}}, kIllegalAddress},
      {"fixed",
       9,
       DataArea::DiscreteInputs,
       0,
       {Bits{}},
       "invalid Quelta runtime operation: no unit 9 on device 'fixed'"},
      {"gone",
       1,
       DataArea::DiscreteInputs,
       0,
       {Bits{}},
       "invalid Quelta runtime operation: unknown device 'gone'"},
  };
  // The counter is sampled once before all cases, so any refused write that touched the store
  // would show afterwards.
  const std::uint64_t before = change_counter("any");
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(rt_->write_points(c.device, c.unit, c.area, c.address, c.values)), c.want)
        << c.device << " " << c.address;
  }
  // Nothing of a refused write reached the store.
  EXPECT_EQ(change_counter("any"), before);
  auto s = store("any")->lock_shared();
  EXPECT_EQ(s->coils[9999], 0);
  EXPECT_EQ(s->discrete_inputs[0], 0);
  EXPECT_EQ(s->input_registers[0], 0);
}

// 9998+2 and 9997+3 both end exactly at the last point, 9999. Each accepted write adds one to the
// counter, however many points it sets. Reading from 9997 shows the coil before the written pair
// still false.
TEST_F(DeviceDataTest, AWriteLandsAtTheLastPointsAndCountsOnce) {
  const std::uint64_t before = change_counter("any");
  ASSERT_EQ(
      text_of(rt_->write_points("any", 4, DataArea::Coils, 9998, AreaValues{Bits{{true, true}}})),
      "ok");
  EXPECT_EQ(change_counter("any"), before + 1);
  ASSERT_EQ(text_of(rt_->write_points("any", 4, DataArea::HoldingRegisters, 9997,
                                      AreaValues{Registers{{0, 65535, 7}}})),
            "ok");
  EXPECT_EQ(change_counter("any"), before + 2);
  EXPECT_EQ(*rt_->read_points("any", 4, DataArea::Coils, 9997, 3),
            (AreaValues{Bits{{false, true, true}}}));
  EXPECT_EQ(*rt_->read_points("any", 4, DataArea::HoldingRegisters, 9997, 3),
            (AreaValues{Registers{{0, 65535, 7}}}));
}

// The tick reports a device whose counter moved since the previous tick: a
// write does that, a read does not; a simulated point is rewritten.
TEST_F(DeviceDataTest, TheNextTickReportsAWriteNotARead) {
  // seen persists across calls, as in run_tick_loop, so each tick compares against the counter the
  // previous tick recorded.
  std::unordered_map<std::string, std::uint64_t> seen;
  auto reported = [&](std::uint64_t elapsed) {
    bool any = false;
    for (const DataEvent& e : tick_devices(*rt_->devices, elapsed, seen)) {
      if (e.device_id == "any") any = true;
    }
    return any;
  };
  EXPECT_TRUE(reported(0));  // a device's first tick always reports
  // "any" has no simulation, so a tick alone leaves its counter as it was.
  EXPECT_FALSE(reported(100));
  ASSERT_TRUE(rt_->read_points("any", 1, DataArea::Coils, 0, 10).has_value());
  EXPECT_FALSE(reported(200));
  ASSERT_TRUE(rt_->write_points("any", 1, DataArea::Coils, 0, AreaValues{Bits{{true}}}));
  EXPECT_TRUE(reported(300));
  EXPECT_FALSE(reported(400));
}

TEST_F(DeviceDataTest, ASimulatedPointTakesItsValueAgainAtTheNextTick) {
  std::unordered_map<std::string, std::uint64_t> seen;
  // Writes 1, 2, 3 at registers 4 to 6, overwriting the simulated register 5 until the next tick.
  ASSERT_TRUE(rt_->write_points("fixed", 1, DataArea::HoldingRegisters, 4,
                                AreaValues{Registers{{1, 2, 3}}}));
  EXPECT_EQ(*rt_->read_points("fixed", 1, DataArea::HoldingRegisters, 4, 3),
            (AreaValues{Registers{{1, 2, 3}}}));
  // The tick rewrites only register 5 with its constant 77; registers 4 and 6 keep the written 1
  // and 3.
  tick_devices(*rt_->devices, 100, seen);
  EXPECT_EQ(*rt_->read_points("fixed", 1, DataArea::HoldingRegisters, 4, 3),
            (AreaValues{Registers{{1, 77, 3}}}));
}

TEST(DataAreaNames, OnlyTheExactNames) {
  EXPECT_EQ(parse_data_area("coils"), DataArea::Coils);
  EXPECT_EQ(parse_data_area("discrete_inputs"), DataArea::DiscreteInputs);
  EXPECT_EQ(parse_data_area("holding_registers"), DataArea::HoldingRegisters);
  EXPECT_EQ(parse_data_area("input_registers"), DataArea::InputRegisters);
  // Names match exactly, with no case folding, trimming, singular or hyphenated forms. The error
  // quotes the input as given, so the empty name appears as ''.
  for (const char* name : {"Coils", " coils", "coils ", "coil", "", "holding-registers"}) {
    auto r = parse_data_area(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), std::string("unknown data area '") + name + "'");
  }
}

// A caller that kept its reference to a runtime past a stop finds the
// device gone from the map.
TEST(DeviceDataLifecycle, AReadAfterAStopFindsNoDevice) {
  tarvo::async::Runtime async_rt;
  QueltaProject p;
  p.name = "Race";
  // Per run_tick_loop, the first tick comes at once; with a 60000 ms interval the next one is a
  // minute away.
  p.tick_interval_ms = 60000;
  // The device listens on a real TCP port, since the start opens its server.
  p.devices = {tcp_device("dev-1", tarvo::modbus::testing::free_port(), UnitMode{UnitMode::Any{}})};
  auto rt = *runtime_new(std::move(p));
  // block_on drives the start to completion on async_rt. A failure carries its RuntimeError in the
  // error member.
  auto started = tarvo::async::block_on(async_rt, start_runtime(rt, async_rt, nullptr));
  ASSERT_TRUE(started.has_value()) << fmt_runtime_error(started.error().error);
  ASSERT_TRUE(rt->write_points("dev-1", 1, DataArea::Coils, 0, AreaValues{Bits{{true}}}));
  EXPECT_EQ(*rt->read_points("dev-1", 1, DataArea::Coils, 0, 1), (AreaValues{Bits{{true}}}));
  // stop_runtime joins every task and clears the device map. rt, still held here, then no longer
  // finds the device for either call.
  tarvo::async::block_on(async_rt, stop_runtime(rt));
  EXPECT_EQ(text_of(rt->read_points("dev-1", 1, DataArea::Coils, 0, 1)),
            "invalid Quelta runtime operation: unknown device 'dev-1'");
  EXPECT_EQ(text_of(rt->write_points("dev-1", 1, DataArea::Coils, 0, AreaValues{Bits{{true}}})),
            "invalid Quelta runtime operation: unknown device 'dev-1'");
}

}  // namespace
}  // namespace tarvo::quelta
