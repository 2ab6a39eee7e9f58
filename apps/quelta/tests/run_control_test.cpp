// Starting and stopping devices through the commands, against real
// runtimes on loopback ports, with the events the page receives.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "quelta/app/forwarders.hpp"
#include "tarvo/quelta/event_batches.hpp"

namespace quelta::app::testing {
namespace {

// A read of holding registers 0..1 for unit 1, transaction `tid`.
std::vector<std::uint8_t> read_request(std::uint16_t tid) {
  return {static_cast<std::uint8_t>(tid >> 8),
          static_cast<std::uint8_t>(tid),
          0,
          0,
          0,
          6,
          1,
          3,
          0,
          0,
          0,
          2};
}

// The reply of a start whose port another program holds.
std::string bind_refused(std::uint16_t port) {
  return fmt::format(
      "error:I/O error: failed to bind TCP listener 0.0.0.0:{}: Address already in use (os error "
      "98)",
      port);
}

class RunControlTest : public AppFixture {
 protected:
  // The project's devices on ports nobody uses, in the order given.
  void use_devices(std::vector<std::string> ids) {
    std::vector<SimulationDevice> devices;
    ports_.clear();
    for (auto& id : ids) {
      ports_.push_back(free_port());
      devices.push_back(tcp_device(std::move(id), ports_.back()));
    }
    ASSERT_EQ(set_project(project_of(std::move(devices))).substr(0, 3), "ok:");
  }

  // Replaces the current project's record without the command, as if it
  // had just been replaced: a start reads whatever it holds.
  void change_port_in_project(std::size_t device, std::uint16_t port) {
    tarvo::async::block_on(rt_, set_port(state_, device, port));
  }
  static asio::awaitable<void> set_port(std::shared_ptr<AppState> state, std::size_t device,
                                        std::uint16_t port) {
    auto guard = co_await state->project_lock.lock();
    state->project.devices[device].connection.value = tarvo::quelta::SlaveConnection::Tcp{port};
  }

  std::vector<std::uint16_t> ports_;
};

TEST_F(RunControlTest, StartingARunningDeviceChangesNothing) {
  use_devices({"a"});
  EXPECT_EQ(start_device("a"), "ok:null");
  EXPECT_EQ(start_device("a"), "ok:null");
  EXPECT_EQ(call("start"), "ok:null");  // every device runs already
  EXPECT_EQ(running_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(forwarded_count(), 4u);
  ASSERT_TRUE(received("quelta:state", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(payloads("quelta:state"), std::vector<std::string>{started("a")});
  EXPECT_FALSE(port_is_free(ports_[0]));
}

TEST_F(RunControlTest, AnIdNotInTheProjectIsUnknownAsReceived) {
  use_devices({"pump"});
  for (std::string id : {"Pump", "pump ", " pump", "", "nope"}) {
    EXPECT_EQ(start_device(id), fmt::format("error:unknown device '{}'", id));
  }
  // Stopping what does not run, or does not exist, succeeds.
  EXPECT_EQ(stop_device("pump"), "ok:null");
  EXPECT_EQ(stop_device("nope"), "ok:null");
  EXPECT_TRUE(running_ids().empty());
  EXPECT_EQ(forwarded_count(), 0u);
  EXPECT_TRUE(events().empty());
}

// A stopped device's receivers leave the forwarders by themselves; the next
// start builds a new runtime from the project as it is then.
TEST_F(RunControlTest, StartStopStartBuildsAFreshRuntimeFromTheProjectOfTheMoment) {
  use_devices({"a"});
  ASSERT_EQ(start_device("a"), "ok:null");
  EXPECT_FALSE(port_is_free(ports_[0]));
  ASSERT_EQ(stop_device("a"), "ok:null");
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(port_is_free(ports_[0]));
  ASSERT_TRUE(received("quelta:state", 2));
  EXPECT_TRUE(eventually([&] { return forwarded_count() == 0; }));

  const std::uint16_t moved = free_port();
  change_port_in_project(0, moved);
  ASSERT_EQ(start_device("a"), "ok:null");
  EXPECT_FALSE(port_is_free(moved));
  EXPECT_TRUE(port_is_free(ports_[0]));
  EXPECT_EQ(forwarded_count(), 4u);
  ASSERT_TRUE(received("quelta:state", 3));
  EXPECT_EQ(payloads("quelta:state"),
            (std::vector<std::string>{started("a"), stopped("a"), started("a")}));
}

TEST_F(RunControlTest, APortHeldElsewhereFailsTheStartWithItsTextAndChangesNothing) {
  use_devices({"a"});
  PortHolder holder(ports_[0]);
  ASSERT_TRUE(holder.bound());
  EXPECT_EQ(start_device("a"), bind_refused(ports_[0]));
  EXPECT_TRUE(running_ids().empty());
  EXPECT_EQ(forwarded_count(), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events().empty());
}

// "start" fails at the second device: the first, which ran before the call,
// is stopped again; the third is left as it was (not started).
TEST_F(RunControlTest, AFailedStartStopsTheDevicesBeforeTheFailingOne) {
  use_devices({"a", "b", "c"});
  ASSERT_EQ(start_device("a"), "ok:null");
  PortHolder holder(ports_[1]);
  ASSERT_TRUE(holder.bound());
  EXPECT_EQ(call("start"), bind_refused(ports_[1]));
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(port_is_free(ports_[0]));
  EXPECT_TRUE(port_is_free(ports_[2]));
  ASSERT_TRUE(received("quelta:state", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(payloads("quelta:state"), (std::vector<std::string>{started("a"), stopped("a")}));
}

TEST_F(RunControlTest, StartAndStopActOnEveryDevice) {
  use_devices({"a", "b", "c"});
  ASSERT_EQ(call("start"), "ok:null");
  EXPECT_EQ(running_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(forwarded_count(), 12u);
  for (auto port : ports_) EXPECT_FALSE(port_is_free(port));
  ASSERT_EQ(call("stop"), "ok:null");
  EXPECT_TRUE(running_ids().empty());
  for (auto port : ports_) EXPECT_TRUE(port_is_free(port));
  ASSERT_TRUE(received("quelta:state", 6));
  // One start and then one stop of each device, each device's in the order
  // its runtime sent them; the devices' records interleave in no defined
  // order.
  const auto states = payloads("quelta:state");
  EXPECT_EQ(states.size(), 6u);
  for (const std::string id : {"a", "b", "c"}) {
    std::vector<std::string> own;
    for (const auto& s : states) {
      if (s == started(id) || s == stopped(id)) own.push_back(s);
    }
    EXPECT_EQ(own, (std::vector<std::string>{started(id), stopped(id)})) << id;
  }
  // The stopped devices' receivers leave the forwarders by themselves.
  EXPECT_TRUE(eventually([&] { return forwarded_count() == 0; }));
  EXPECT_EQ(call("stop"), "ok:null");
}

// A client's connection and requests, the tick's data changes and the
// device's start and stop reach the page on their own streams, each in order.
TEST_F(RunControlTest, EveryStreamReachesThePageInOrder) {
  const std::uint16_t port = free_port();
  SimulationDevice device = tcp_device("dev", port);
  device.fault = tarvo::quelta::FaultProfile{};  // publishes every frame, disturbs nothing
  ASSERT_EQ(set_project(project_of({device})).substr(0, 3), "ok:");
  ASSERT_EQ(start_device("dev"), "ok:null");
  ASSERT_TRUE(received("quelta:data", 1));
  EXPECT_EQ(payloads("quelta:data")[0], R"({"device_id":"dev","unit_ids":[0]})");
  {
    Connection client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(received("quelta:clients", 1));
    for (std::uint16_t tid : {1, 2}) {
      auto request = read_request(tid);
      ASSERT_EQ(::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    ASSERT_TRUE(received("quelta:frame", 4));
  }
  ASSERT_TRUE(received("quelta:clients", 2));
  EXPECT_EQ(payloads("quelta:clients"),
            (std::vector<std::string>{clients("dev", 1), clients("dev", 0)}));
  const std::string recv1 =
      R"({"device_id":"dev","direction":"recv","unit_id":1,"transaction_id":1,"function":3,)"
      R"("is_exception":false,"raw":[3,0,0,0,2],"kind":"decoded"})";
  const std::string send1 =
      R"({"device_id":"dev","direction":"send","unit_id":1,"transaction_id":1,"function":3,)"
      R"("is_exception":false,"raw":[3,4,0,0,0,0],"kind":"decoded"})";
  auto frames = payloads("quelta:frame");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], recv1);
  EXPECT_EQ(frames[1], send1);
  EXPECT_NE(frames[2].find(R"("direction":"recv","unit_id":1,"transaction_id":2,)"),
            std::string::npos);
  EXPECT_NE(frames[3].find(R"("direction":"send","unit_id":1,"transaction_id":2,)"),
            std::string::npos);

  ASSERT_EQ(stop_device("dev"), "ok:null");
  ASSERT_TRUE(received("quelta:state", 2));
  EXPECT_EQ(payloads("quelta:state"), (std::vector<std::string>{started("dev"), stopped("dev")}));
  // After the stop nothing of that runtime reaches the page any more.
  EXPECT_TRUE(eventually([&] { return forwarded_count() == 0; }));
  const std::size_t seen = events().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events().size(), seen);
}

// A client that polls a device flat out, connecting again after each stop.
class Poller {
 public:
  explicit Poller(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller() {
    halt_ = true;
    thread_.join();
  }
  std::size_t replies() const { return replies_; }
  // The transaction id of the last request sent.
  std::uint16_t last_tid() const { return tid_; }

 private:
  void run(std::uint16_t port) {
    while (!halt_) {
      Connection client(port);
      while (!halt_ && client.connected() && client.send(read_request(++tid_)) &&
             client.recv_adu(1s).size() == 13) {
        ++replies_;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::atomic<bool> halt_{false};
  std::atomic<std::size_t> replies_{0};
  std::atomic<std::uint16_t> tid_{0};
  std::thread thread_;
};

class StuckPageCycleTest : public AppFixture {
 protected:
  StuckPageCycleTest() : AppFixture(64) {}

  std::size_t held_records() { return tarvo::async::block_on(rt_, held_by_forwarders(state_)); }
  static asio::awaitable<std::size_t> held_by_forwarders(std::shared_ptr<AppState> state) {
    auto guard = co_await state->starts.lock();
    co_return state->forwarders ? state->forwarders->held_records() : 0;
  }
};

// Polled devices start and stop over and over, by "stop_device" and by
// "stop", while the page takes nothing: what waits for the page stays within
// a bound that does not grow with the cycles, and the stopped devices'
// receivers go (only those of the devices that run stay). Once the page
// takes everything, every start and stop has reached it, and each device's
// "stopped" came after its last frame.
TEST_F(StuckPageCycleTest, WhatWaitsForThePageDoesNotGrowWithStartsAndStops) {
  constexpr int kDevices = 4;
  constexpr int kCycles = 10;
  std::vector<SimulationDevice> devices;
  std::vector<std::uint16_t> ports;
  for (int d = 0; d < kDevices; ++d) {
    ports.push_back(free_port());
    devices.push_back(tcp_device(fmt::format("d{}", d), ports.back()));
  }
  ASSERT_EQ(set_project(project_of(std::move(devices))).substr(0, 3), "ok:");
  std::vector<std::unique_ptr<Poller>> pollers;
  for (auto port : ports) pollers.push_back(std::make_unique<Poller>(port));
  std::vector<std::vector<std::uint16_t>> last_tids(kDevices);

  // The devices' channels, a take of each stream's receivers, the stale
  // records kept, and two state records a device and cycle.
  constexpr std::size_t kBound =
      kDevices * (tarvo::quelta::kFrameChannelCapacity + tarvo::quelta::kDataChannelCapacity +
                  tarvo::quelta::kClientsChannelCapacity) +
      3 * kDevices * tarvo::quelta::kEventBatchRecords + 3 * EventForwarders::kStaleRecordsKept +
      2 * kDevices * kCycles;
  for (int c = 0; c < kCycles; ++c) {
    ASSERT_EQ(call("start"), "ok:null");
    const std::size_t served = pollers[0]->replies();
    ASSERT_TRUE(eventually([&] { return pollers[0]->replies() > served + 100; }));
    if (c % 2 == 0) {
      ASSERT_EQ(call("stop"), "ok:null");
    } else {
      for (int d = 0; d < kDevices; ++d) ASSERT_EQ(stop_device(fmt::format("d{}", d)), "ok:null");
    }
    // Every frame of this cycle has a transaction id up to this one.
    for (int d = 0; d < kDevices; ++d) last_tids[d].push_back(pollers[d]->last_tid());
    EXPECT_LE(held_records(), kBound) << "cycle " << c;
  }
  pollers.clear();

  std::vector<Event> seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = events();
        return held_records() == 0 && forwarded_count() == 0;
      },
      30s));
  seen = events();
  for (int d = 0; d < kDevices; ++d) {
    const std::string id = fmt::format("d{}", d);
    std::vector<std::string> states;
    std::size_t frames = 0;
    for (const Event& e : seen) {
      if (e.name == "quelta:state" && (e.payload == started(id) || e.payload == stopped(id))) {
        states.push_back(e.payload);
      }
      if (e.name != "quelta:frame" ||
          e.payload.find(fmt::format(R"("device_id":"{}")", id)) == std::string::npos) {
        continue;
      }
      ++frames;
      // After the k-th "stopped", no frame of that cycle or an earlier one.
      const auto stops =
          static_cast<std::size_t>(std::count(states.begin(), states.end(), stopped(id)));
      if (stops == 0) continue;
      auto payload = tarvo::json::parse_json_value(e.payload);
      ASSERT_TRUE(payload.has_value());
      const auto tid = *payload->find("transaction_id")->as_unsigned();
      ASSERT_GT(tid, last_tids[d][stops - 1]) << id << " frame after the stop of cycle " << stops;
    }
    EXPECT_GT(frames, 0u) << id;
    ASSERT_EQ(states.size(), 2u * kCycles) << id;
    for (int c = 0; c < kCycles; ++c) {
      EXPECT_EQ(states[2 * c], started(id)) << id;
      EXPECT_EQ(states[2 * c + 1], stopped(id)) << id;
    }
  }
}

}  // namespace
}  // namespace quelta::app::testing
