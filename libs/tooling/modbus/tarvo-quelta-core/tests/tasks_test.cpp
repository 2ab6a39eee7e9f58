/*
 * Tests for the runtime's background pieces: tick_devices and the periodic run_tick_loop, the
 * FrameRateLimit window, the forward_frames task and the client-count forwarder. Each async test
 * spawns its task on the fixture's runtime with broadcast channels and a child cancellation token,
 * then reads the results back without blocking through drain, which skips lag errors and stops at
 * the first empty or closed result. Tick events are compared per device through count_by_device.
 * The tick tests carry a seen map across calls, so the order of tick_devices calls matters.
 */
#include "tarvo/quelta/tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/modbus/hook.hpp"

namespace tarvo::quelta {
namespace {

using namespace std::chrono_literals;
using tarvo::async::Clock;

// Every device gets TCP port 502; only the unit mode and the simulations differ, since the tick
// and forwarder code tested here never opens the port.
SimulationDevice device(std::string id, UnitMode unit, std::vector<PointSimulation> sims) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = d.id;
  d.connection = SlaveConnection{SlaveConnection::Tcp{502}};
  d.unit = unit;
  d.simulations = std::move(sims);
  return d;
}

// "quiet": no simulations, fixed unit 4; "busy": one constant point, any unit.
std::shared_ptr<DeviceMap> two_devices() {
  auto map = std::make_shared<DeviceMap>();
  map->entries.emplace("quiet",
                       *make_device_entry(device("quiet", UnitMode{UnitMode::Fixed{4}}, {})));
  map->entries.emplace(
      "busy", *make_device_entry(
                  device("busy", UnitMode{UnitMode::Any{}},
                         {PointSimulation{DataArea::HoldingRegisters,
                                          0,
                                          {},
                                          {Simulation::Constant{PointValue(std::uint16_t{9})}}}})));
  return map;
}

// Counts events per device id; a std::map makes the comparison independent of the order in which
// tick_devices emits them.
std::map<std::string, int> count_by_device(const std::vector<DataEvent>& events) {
  std::map<std::string, int> n;
  for (const auto& e : events) ++n[e.device_id];
  return n;
}

// A lagged error means the reader fell behind and skipped records; reading on picks up the oldest
// record still held, so only an empty or closed channel ends the loop.
template <class T>
std::vector<T> drain(tarvo::async::BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) {
      if (r.error().is_lagged()) continue;
      break;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

class TasksTest : public ::testing::Test {
 protected:
  tarvo::async::Runtime async_rt_;
};

// seen persists across the calls: a device gives an event on its first tick and then only when its
// store's change_counter has moved since the last tick.
TEST_F(TasksTest, TickEventRule) {
  auto map = two_devices();
  std::unordered_map<std::string, std::uint64_t> seen;

  auto first = tick_devices(*map, 0, seen);
  EXPECT_EQ(count_by_device(first), (std::map<std::string, int>{{"busy", 1}, {"quiet", 1}}));
  for (const auto& e : first) {
    // A fixed unit reports its own id, 4 here; the any-unit device reports 0.
    EXPECT_EQ(e.unit_ids, (std::vector<std::uint8_t>{e.device_id == "quiet" ? std::uint8_t{4}
                                                                            : std::uint8_t{0}}));
  }
  // A constant point still moves the counter on every tick; no simulation
  // means no event until somebody writes.
  for (std::uint64_t e : {100u, 200u}) {
    EXPECT_EQ(count_by_device(tick_devices(*map, e, seen)),
              (std::map<std::string, int>{{"busy", 1}}));
  }
  {
    // Writing a register alone is not enough; bumping change_counter is what makes the next tick
    // report quiet.
    auto store = map->entries.at("quiet").store->lock_exclusive();
    store->holding_registers[5] = 1;
    ++store->change_counter;
  }
  EXPECT_EQ(count_by_device(tick_devices(*map, 300, seen)),
            (std::map<std::string, int>{{"busy", 1}, {"quiet", 1}}));
  // The bump is consumed by the tick at 300, so at 400 quiet is silent again.
  EXPECT_EQ(count_by_device(tick_devices(*map, 400, seen)),
            (std::map<std::string, int>{{"busy", 1}}));

  DeviceMap empty;
  EXPECT_TRUE(tick_devices(empty, 0, seen).empty());
}

TEST_F(TasksTest, TickLoopTicksAtOnceThenPeriodicallyUntilCancelled) {
  auto map = two_devices();
  auto [tx, rx] = tarvo::async::Broadcast<DataEvent>::create(kDataChannelCapacity);
  tarvo::async::CancellationToken cancel;
  const auto start = Clock::now();
  auto task = tarvo::async::spawn(async_rt_, run_tick_loop(50, map, tx, cancel.child()));
  // Dropping the test's sender lets the channel close once the task ends, which the closed check
  // at the end relies on.
  tx = {};  // the task holds the only sender now

  auto first = tarvo::async::block_on(async_rt_, rx.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  std::this_thread::sleep_for(400ms);
  // About 400 ms at a 50 ms period gives roughly eight ticks after the immediate one; busy must
  // show at least 3 and at most 12, and quiet only its first-tick event.
  cancel.cancel();
  EXPECT_TRUE(tarvo::async::block_on(async_rt_, task.join()).has_value());

  std::vector<DataEvent> events{*first};
  for (auto& e : drain(rx)) events.push_back(e);
  const auto n = count_by_device(events);
  EXPECT_EQ(n.at("quiet"), 1);
  EXPECT_GE(n.at("busy"), 3);
  // Missed ticks are skipped, never bunched: no more than one per period.
  EXPECT_LE(n.at("busy"), 12);
  // The task dropped its sender: the channel is closed once drained.
  EXPECT_TRUE(rx.try_recv().error().is_closed());
}

TEST_F(TasksTest, FrameRateLimitWindow) {
  const auto t0 = Clock::now();
  FrameRateLimit limit(t0);
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < 25; ++i) {
    // 25 frames 4 ms apart span 0..96 ms, all inside the first one-second window: the first 10
    // pass unchanged and the other 15 are counted as dropped.
    out.push_back(limit.admit(t0 + std::chrono::milliseconds(4 * i), "bad crc"));
  }
  int forwarded = 0;
  for (const auto& o : out) forwarded += o.has_value();
  EXPECT_EQ(forwarded, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], "bad crc");
  EXPECT_EQ(limit.dropped(), 15u);

  // Still inside the first window: dropped.
  EXPECT_EQ(limit.admit(t0 + 999ms, std::nullopt), std::nullopt);
  // At exactly 1000 ms a new window opens: the frame passes with the 16 drops so far appended, and
  // the drop count resets to 0. A frame with no text is given the text "undecodable frame".
  EXPECT_EQ(limit.admit(t0 + 1000ms, std::nullopt), "undecodable frame [dropped 16]");
  EXPECT_EQ(limit.dropped(), 0u);
  EXPECT_EQ(limit.admit(t0 + 1001ms, std::nullopt), "undecodable frame");

  // A quiet second does not restart the window by itself: the window runs
  // from the frame that restarted it.
  FrameRateLimit later(t0);
  // Ten of these 11 frames pass and one is dropped.
  for (int i = 0; i < 11; ++i) later.admit(t0, "x");
  // The window restarts at this frame, 5 s, not at t0 + 1 s, so its tenth frame is the ninth at
  // 5.1 s and the frame at 5.999 s is dropped.
  EXPECT_EQ(later.admit(t0 + 5s, "y"), "y [dropped 1]");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(later.admit(t0 + 5s + 100ms, "z"), "z");
  EXPECT_EQ(later.admit(t0 + 5s + 999ms, "z"), std::nullopt);
}

class FrameForwarderTest : public TasksTest {
 protected:
  void SetUp() override {
    auto [ttx, trx] = tarvo::modbus::make_traffic_channel();
    traffic_tx_ = std::move(ttx);
    traffic_rx_ = std::move(trx);
    auto [ftx, frx] = tarvo::async::Broadcast<FrameEvent>::create(kFrameChannelCapacity);
    frame_tx_ = std::move(ftx);
    frame_rx_ = std::move(frx);
  }

  // The forwarder takes the only traffic receiver; resetting frame_tx_ leaves the task as the only
  // frame sender.
  tarvo::async::JoinHandle<void> spawn_forwarder() {
    auto task = tarvo::async::spawn(
        async_rt_, forward_frames("dev-1", std::move(traffic_rx_), frame_tx_, cancel_.child()));
    frame_tx_ = {};
    return task;
  }

  // Polls for up to 5 s until n frames have come; it may return fewer, which the callers assert
  // against.
  std::vector<FrameEvent> wait_for_frames(std::size_t n) {
    std::vector<FrameEvent> out;
    const auto deadline = Clock::now() + 5s;
    while (out.size() < n && Clock::now() < deadline) {
      for (auto& e : drain(frame_rx_)) out.push_back(std::move(e));
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  tarvo::modbus::TrafficSender traffic_tx_;
  tarvo::modbus::TrafficReceiver traffic_rx_;
  tarvo::async::BroadcastSender<FrameEvent> frame_tx_;
  tarvo::async::BroadcastReceiver<FrameEvent> frame_rx_;
  tarvo::async::CancellationToken cancel_;
};

TEST_F(FrameForwarderTest, TwentyFiveRejectedFramesThenTheDroppedCount) {
  auto task = spawn_forwarder();
  const auto start = Clock::now();
  for (std::uint8_t i = 0; i < 25; ++i) {
    tarvo::modbus::publish_raw_frame(
        &traffic_tx_, std::vector<std::uint8_t>{i, 0xFF},
        std::string("invalid Modbus frame: MBAP length must be in 2..=254"));
  }
  // All 25 must go out well inside one second, or the limiter's first window would not hold them
  // all.
  ASSERT_LT(Clock::now() - start, 1s);
  auto first = wait_for_frames(10);
  std::this_thread::sleep_for(300ms);
  for (auto& e : drain(frame_rx_)) first.push_back(e);
  ASSERT_EQ(first.size(), 10u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const FrameEvent& e = first[i];
    EXPECT_EQ(e.device_id, "dev-1");
    EXPECT_EQ(e.direction, FrameDirection::Recv);
    // An undecodable frame has no header to read, so every header field is zero and only raw and
    // the error text carry the input.
    EXPECT_EQ(e.header().unit_id, 0);
    EXPECT_EQ(e.header().transaction_id, 0);
    EXPECT_EQ(e.header().function, 0);
    EXPECT_FALSE(e.header().is_exception);
    EXPECT_EQ(e.kind(), FrameKind::Undecodable);
    EXPECT_EQ(e.raw, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0xFF}));
    EXPECT_EQ(e.error(), "invalid Modbus frame: MBAP length must be in 2..=254");
  }

  // Waiting until 1.1 s after the first publish puts the next frame in a new window, which then
  // reports the 15 drops.
  std::this_thread::sleep_for(start + 1100ms - Clock::now());
  tarvo::modbus::publish_raw_frame(&traffic_tx_, std::vector<std::uint8_t>{0xAA}, std::nullopt);
  auto next = wait_for_frames(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].error(), "undecodable frame [dropped 15]");
  EXPECT_EQ(next[0].raw, (std::vector<std::uint8_t>{0xAA}));

  // The last traffic sender gone: the forwarder ends by itself.
  traffic_tx_ = {};
  auto joined = tarvo::async::block_on(async_rt_, task.join());
  EXPECT_TRUE(joined.has_value());
}

TEST_F(FrameForwarderTest, LaggedRecordsAreSkippedUncounted) {
  // 300 records before the forwarder reads: 44 are overwritten and skipped,
  // then 10 of the 256 held are forwarded and 246 dropped.
  for (int i = 0; i < 300; ++i) {
    tarvo::modbus::publish_raw_frame(
        &traffic_tx_, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}, std::string("e"));
  }
  auto task = spawn_forwarder();
  auto first = wait_for_frames(10);
  // The forwarder's first second began before these came out, however late
  // a loaded machine ran it.
  const auto seen = Clock::now();
  ASSERT_EQ(first.size(), 10u);
  // The traffic channel holds 256 records, so 300 writes overwrite the first 44 and the oldest
  // left is record 44; the lag is skipped and not counted as drops.
  EXPECT_EQ(first[0].raw, (std::vector<std::uint8_t>{44}));
  std::this_thread::sleep_for(seen + 1100ms - Clock::now());
  tarvo::modbus::publish_raw_frame(&traffic_tx_, std::vector<std::uint8_t>{1}, std::string("late"));
  auto next = wait_for_frames(1);
  ASSERT_EQ(next.size(), 1u);
  // 256 held minus 10 forwarded gives 246 drops, reported on the first frame of the next window.
  EXPECT_EQ(next[0].error(), "late [dropped 246]");

  cancel_.cancel();
  EXPECT_TRUE(tarvo::async::block_on(async_rt_, task.join()).has_value());
}

TEST_F(TasksTest, ClientCountsFollowTheWatchAndFallToZeroWhenItCloses) {
  auto [wtx, wrx] = tarvo::async::Watch<std::uint32_t>::create(0);
  auto [ctx, crx] = tarvo::async::Broadcast<ClientsEvent>::create(kClientsChannelCapacity);
  auto clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  tarvo::async::CancellationToken cancel;
  auto task = tarvo::async::spawn(
      async_rt_, forward_client_counts(std::move(wrx), "dev-1", clients, ctx, cancel.child()));

  std::this_thread::sleep_for(50ms);
  // The watch starts at 0 and that initial value yields no event.
  EXPECT_TRUE(drain(crx).empty());  // nothing for the count present at start

  wtx.send(1);
  wtx.send(2);
  std::vector<ClientsEvent> events;
  const auto deadline = Clock::now() + 5s;
  // The watch keeps only the latest value, so sends of 1 and 2 may merge into a single event; the
  // loop waits until a 2 has been seen.
  while ((events.empty() || events.back().clients != 2) && Clock::now() < deadline) {
    for (auto& e : drain(crx)) events.push_back(e);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (ClientsEvent{"dev-1", 2}));
  EXPECT_LE(events.size(), 2u);
  if (events.size() == 2) {
    EXPECT_EQ(events[0].clients, 1u);
  }
  // The shared atomic mirrors the last forwarded count.
  EXPECT_EQ(clients->load(), 2u);

  // The server ended: no client may stay reported.
  wtx = {};
  // Dropping the watch sender ends the task, which resets the count to 0 and publishes a final
  // event with 0 clients.
  EXPECT_TRUE(tarvo::async::block_on(async_rt_, task.join()).has_value());
  EXPECT_EQ(clients->load(), 0u);
  auto last = drain(crx);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), (ClientsEvent{"dev-1", 0}));
}

TEST_F(TasksTest, ClientCountForwarderEndsOnCancellation) {
  auto [wtx, wrx] = tarvo::async::Watch<std::uint32_t>::create(0);
  auto [ctx, crx] = tarvo::async::Broadcast<ClientsEvent>::create(kClientsChannelCapacity);
  auto clients = std::make_shared<std::atomic<std::uint32_t>>(3);
  tarvo::async::CancellationToken cancel;
  // Cancelled before the spawn: the task ends without publishing and leaves the count at 3.
  cancel.cancel();
  auto task = tarvo::async::spawn(
      async_rt_, forward_client_counts(std::move(wrx), "dev-1", clients, ctx, cancel.child()));
  EXPECT_TRUE(tarvo::async::block_on(async_rt_, task.join()).has_value());
  EXPECT_TRUE(drain(crx).empty());
  EXPECT_EQ(clients->load(), 3u);
}

}  // namespace
}  // namespace tarvo::quelta
