// The tick of started runtimes as the desktop application runs them: one
// runtime per device, each started on the gathering worker, its data
// channel subscribed before the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/modbus/testing/ports.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace tarvo::quelta {
namespace {

using namespace std::chrono_literals;
using tarvo::async::block_on;
using tarvo::async::Clock;

// A TCP device with one constant holding register at address 0.
QueltaProject one_device(std::string id, std::uint16_t port, std::uint64_t tick_ms) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = d.id;
  d.connection = SlaveConnection{SlaveConnection::Tcp{port}};
  d.unit = UnitMode{UnitMode::Fixed{1}};
  d.simulations.push_back(PointSimulation{
      DataArea::HoldingRegisters, 0, {}, {Simulation::Constant{PointValue(std::uint16_t{7})}}});
  QueltaProject p;
  p.name = "Tick";
  p.tick_interval_ms = tick_ms;
  p.devices.push_back(std::move(d));
  return p;
}

struct Started {
  std::shared_ptr<QueltaRuntime> runtime;
  tarvo::async::BroadcastReceiver<DataEvent> data;
};

std::size_t take_all(tarvo::async::BroadcastReceiver<DataEvent>& rx) {
  std::size_t n = 0;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      ++n;
    } else if (!r.error().is_lagged()) {
      return n;
    }
  }
}

class RuntimeTickTest : public ::testing::Test {
 protected:
  // Built, subscribed and started as the application does it: the start on
  // the gathering worker, where the tasks it spawns may run at once.
  Started start(QueltaProject project) {
    auto built = runtime_new(std::move(project));
    EXPECT_TRUE(built.has_value());
    Started s{*built, (*built)->subscribe_data()};
    auto joined =
        block_on(async_rt_, tarvo::async::spawn(async_rt_, async_rt_.gathering_worker(),
                                                start_runtime(s.runtime, async_rt_, nullptr))
                                .join());
    EXPECT_TRUE(joined.has_value() && joined->has_value());
    return s;
  }
  void stop(const std::shared_ptr<QueltaRuntime>& rt) { block_on(async_rt_, stop_runtime(rt)); }

  tarvo::async::Runtime async_rt_;
};

// With a long tick the first tick's DataEvent and values come at once after
// the start, not one interval later.
TEST_F(RuntimeTickTest, TheFirstTickSeesTheDeviceAtOnce) {
  const auto began = Clock::now();
  Started s = start(one_device("long", tarvo::modbus::testing::free_port(), 3000));
  auto first = block_on(
      async_rt_, tarvo::async::until_deadline(tarvo::async::deadline_after(2500ms), s.data.recv()));
  const auto took = Clock::now() - began;
  ASSERT_TRUE(first.has_value()) << "no DataEvent within 2.5 s of a 3 s tick";
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->device_id, "long");
  // The first tick is due at once; the rest is margin for a loaded machine.
  EXPECT_LT(took, 1500ms);
  {
    std::shared_lock lock(s.runtime->devices->mutex);
    auto store = s.runtime->devices->entries.at("long").store->lock_exclusive();
    EXPECT_EQ(store->holding_registers[0], 7);
  }
  stop(s.runtime);
}

// Many devices, each its own runtime on one worker: every device gives one
// DataEvent per tick, none lost to the others' ticks due at the same
// instants.
TEST_F(RuntimeTickTest, ManyDevicesEachGiveOneDataEventPerTick) {
  constexpr int kDevices = 200;
  constexpr auto kTick = 100ms;
  std::vector<Started> devices;
  devices.reserve(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(start(one_device("d" + std::to_string(i), tarvo::modbus::testing::free_port(),
                                       static_cast<std::uint64_t>(kTick.count()))));
  }
  std::this_thread::sleep_for(300ms);
  for (Started& d : devices) take_all(d.data);
  const auto from = Clock::now();
  std::this_thread::sleep_for(3s);
  std::vector<std::size_t> counts;
  for (Started& d : devices) counts.push_back(take_all(d.data));
  const auto window = Clock::now() - from;
  for (Started& d : devices) stop(d.runtime);

  // The ticks in the window, give or take the one at each end (the takes
  // themselves take a while); a device that lost every second tick, or one
  // now and then, falls below.
  const auto ticks = static_cast<std::size_t>(window / kTick);
  const auto [least, most] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_GE(*least, ticks - 2) << "window of " << ticks << " ticks";
  EXPECT_LE(*most, ticks + 2) << "window of " << ticks << " ticks";
}

}  // namespace
}  // namespace tarvo::quelta
