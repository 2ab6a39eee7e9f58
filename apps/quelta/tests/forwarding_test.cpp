// The forwarders between the runtimes' channels and the page: payloads
// byte for byte, order within a channel, many channels at once, a receiver
// let go when its channel closes, and a slow page that makes the forwarder
// lose the oldest records instead of memory growing.

#include "quelta/app/forwarders.hpp"
#include "tarvo/quelta/event_batches.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::quelta;
using tarvo::async::Broadcast;

class ForwardingTest : public ::testing::Test {
 protected:
  explicit ForwardingTest(std::size_t queue_capacity = tarvo::shell::EventQueue::kDefaultCapacity)
      : queue_(std::make_shared<tarvo::shell::EventQueue>(queue_capacity)), app_(queue_) {
    for (const char* name : {"quelta:state", "quelta:frame", "quelta:data", "quelta:clients"}) {
      queue_->listen(name);
    }
  }

  // Waits until the forwarders hold `count` receivers.
  bool holding(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (forwarders_->receivers() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return forwarders_->receivers() == count;
  }

  // Waits until `done` holds.
  template <class Done>
  static bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  tarvo::async::Runtime rt_{tarvo::async::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<tarvo::shell::EventQueue> queue_;
  tarvo::shell::AppHandle app_;
  std::shared_ptr<EventForwarders> forwarders_ =
      EventForwarders::start(rt_, rt_.gathering_worker(), app_);
};

// Receivers of fresh channels whose senders are gone at once, for a test
// that feeds one stream only.
DeviceReceivers receivers_beside(tarvo::async::BroadcastReceiver<FrameEvent> frames) {
  return DeviceReceivers{Broadcast<StateEvent>::create(1).second, std::move(frames),
                         Broadcast<DataEvent>::create(1).second,
                         Broadcast<ClientsEvent>::create(1).second};
}

// Each channel's records come out in order, as compact payloads with the
// record's keys in field order; when the senders go, what is still queued is
// delivered and the receivers are let go.
TEST_F(ForwardingTest, EachRecordBecomesOneEventOfItsChannelAndTheReceiverGoesWithTheChannel) {
  auto [state_tx, state_rx] = Broadcast<StateEvent>::create(kStateChannelCapacity);
  auto [frame_tx, frame_rx] = Broadcast<FrameEvent>::create(kFrameChannelCapacity);
  auto [data_tx, data_rx] = Broadcast<DataEvent>::create(kDataChannelCapacity);
  auto [clients_tx, clients_rx] = Broadcast<ClientsEvent>::create(kClientsChannelCapacity);
  forwarders_->add(DeviceReceivers{std::move(state_rx), std::move(frame_rx), std::move(data_rx),
                                   std::move(clients_rx)});
  EXPECT_EQ(forwarders_->receivers(), 4u);

  struct Case {
    std::string name;
    std::string payload;
  };
  const Case cases[] = {
      {"quelta:state", R"({"kind":"started","device_ids":["dev-1"]})"},
      {"quelta:state", R"({"kind":"stopped","device_ids":["a","B"]})"},
      // A device that stopped by itself says why, as a third key.
      {"quelta:state",
       R"({"kind":"stopped","device_ids":["line"],"error":"serial port \"/dev/ttyUSB0\" closed"})"},
      // Eight keys, "kind" last, without an error text.
      {"quelta:frame",
       R"({"device_id":"dev-1","direction":"recv","unit_id":255,"transaction_id":65535,)"
       R"("function":3,"is_exception":false,"raw":[3,0,0,0,2],"kind":"decoded"})"},
      {"quelta:frame", R"({"device_id":"dev-1","direction":"send","unit_id":1,"transaction_id":7,)"
                       R"("function":131,"is_exception":true,"raw":[131,2],"kind":"decoded"})"},
      // With one, "error" is the ninth key; no bytes give [].
      {"quelta:frame", R"({"device_id":"dev-1","direction":"recv","unit_id":0,"transaction_id":0,)"
                       R"("function":0,"is_exception":false,"raw":[],"kind":"undecodable",)"
                       R"("error":"bad \"MBAP\" header"})"},
      {"quelta:data", R"({"device_id":"dev-1","unit_ids":[0,17]})"},
      {"quelta:data", R"({"device_id":"dev-1","unit_ids":[]})"},
      {"quelta:clients", R"({"device_id":"dev-1","clients":0})"},
      {"quelta:clients", R"({"device_id":"dev-1","clients":4294967295})"},
  };
  frame_tx.send(FrameEvent{
      "dev-1", FrameDirection::Recv, {3, 0, 0, 0, 2}, FrameEvent::Decoded{255, 65535, 3, false}});
  frame_tx.send(
      FrameEvent{"dev-1", FrameDirection::Send, {0x83, 2}, FrameEvent::Decoded{1, 7, 0x83, true}});
  frame_tx.send(FrameEvent{
      "dev-1", FrameDirection::Recv, {}, FrameEvent::Undecodable{"bad \"MBAP\" header"}});
  data_tx.send(DataEvent{"dev-1", {0, 17}});
  data_tx.send(DataEvent{"dev-1", {}});
  clients_tx.send(ClientsEvent{"dev-1", 0});
  clients_tx.send(ClientsEvent{"dev-1", 4294967295u});
  // The state records last, as a runtime sends its "stopped" after all its
  // other records: once it is taken, the other receivers go as soon as they
  // hold nothing.
  state_tx.send(StateEvent{StateKind::Started, {"dev-1"}});
  state_tx.send(StateEvent{StateKind::Stopped, {"a", "B"}});
  state_tx.send(
      StateEvent{StateKind::Stopped, {"line"}, std::string("serial port \"/dev/ttyUSB0\" closed")});
  // The channels close with records still queued.
  { auto gone = std::move(state_tx); }
  { auto gone = std::move(frame_tx); }
  { auto gone = std::move(data_tx); }
  { auto gone = std::move(clients_tx); }

  ASSERT_TRUE(holding(0));
  auto events = queue_->take_all();
  for (const char* name : {"quelta:state", "quelta:frame", "quelta:data", "quelta:clients"}) {
    std::vector<std::string> got, expected;
    for (const auto& e : events) {
      if (e.name == name) got.push_back(e.payload);
    }
    for (const auto& c : cases) {
      if (c.name == name) expected.push_back(c.payload);
    }
    EXPECT_EQ(got, expected) << name;
  }
  EXPECT_EQ(events.size(), std::size(cases));
}

// The records of many devices' channels sent at the same moment (a tick of
// every device) all come, each channel's in order.
TEST_F(ForwardingTest, ManyChannelsAtOnceEachKeepTheirOrder) {
  constexpr int kDevices = 200;
  constexpr int kTicks = 5;
  std::vector<tarvo::async::BroadcastSender<DataEvent>> senders;
  for (int d = 0; d < kDevices; ++d) {
    auto [tx, rx] = Broadcast<DataEvent>::create(kDataChannelCapacity);
    forwarders_->add(DeviceReceivers{Broadcast<StateEvent>::create(1).second,
                                     Broadcast<FrameEvent>::create(1).second, std::move(rx),
                                     Broadcast<ClientsEvent>::create(1).second});
    senders.push_back(std::move(tx));
  }
  ASSERT_TRUE(holding(kDevices));
  for (int t = 0; t < kTicks; ++t) {
    for (int d = 0; d < kDevices; ++d) {
      senders[d].send(DataEvent{"d" + std::to_string(d), {static_cast<std::uint8_t>(t)}});
    }
  }
  senders.clear();
  ASSERT_TRUE(holding(0));
  std::vector<std::vector<int>> seen(kDevices);
  for (const auto& e : queue_->take_all()) {
    ASSERT_EQ(e.name, "quelta:data");
    auto payload = tarvo::json::parse_json_value(e.payload);
    ASSERT_TRUE(payload.has_value());
    const std::string id(*payload->find("device_id")->as_string());
    const auto* units = payload->find("unit_ids")->as_array();
    ASSERT_TRUE(units != nullptr && units->size() == 1);
    seen[std::stoi(id.substr(1))].push_back(static_cast<int>(*(*units)[0].as_unsigned()));
  }
  for (int d = 0; d < kDevices; ++d) {
    EXPECT_EQ(seen[d], (std::vector<int>{0, 1, 2, 3, 4})) << "device " << d;
  }
}

class SlowPageTest : public ForwardingTest {
 protected:
  SlowPageTest() : ForwardingTest(16) {}
};

// The page takes nothing while a burst larger than the channel comes: the
// forwarder waits for room in the queue, the channel keeps its newest
// records, and the page later gets a gap followed by everything the channel
// still held, in order. The queue never holds more than its room.
TEST_F(SlowPageTest, ABurstLargerThanTheChannelLosesTheOldestRecords) {
  auto [frame_tx, frame_rx] = Broadcast<FrameEvent>::create(kFrameChannelCapacity);
  forwarders_->add(receivers_beside(std::move(frame_rx)));
  // Larger than the channel and a batch the forwarder may have taken before
  // it waits for room together, so that records are lost whenever the
  // forwarder woke during the burst.
  constexpr std::uint16_t kBurst = 8000;
  static_assert(kBurst > kFrameChannelCapacity + tarvo::quelta::kEventBatchRecords + 16);
  for (std::uint16_t i = 0; i < kBurst; ++i) {
    frame_tx.send(FrameEvent{"d", FrameDirection::Recv, {}, FrameEvent::Decoded{1, i, 3, false}});
  }
  EXPECT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue_->size() < queue_->capacity() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return queue_->size() == queue_->capacity();
  }());

  std::vector<std::uint64_t> ids;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((ids.empty() || ids.back() != kBurst - 1) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(queue_->size(), queue_->capacity());
    for (auto& e : queue_->take_all()) {
      auto payload = tarvo::json::parse_json_value(e.payload);
      ASSERT_TRUE(payload.has_value());
      ids.push_back(*payload->find("transaction_id")->as_unsigned());
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), kBurst - 1u);
  // Some were lost; what came is in order and ends with every record the
  // channel held.
  EXPECT_LT(ids.size(), std::size_t{kBurst});
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
  ASSERT_GE(ids.size(), kFrameChannelCapacity);
  for (std::size_t k = 0; k < kFrameChannelCapacity; ++k) {
    ASSERT_EQ(ids[ids.size() - 1 - k], kBurst - 1u - k);
  }

  { auto gone = std::move(frame_tx); }
  EXPECT_TRUE(holding(0));
}

// A channel that comes to hold half of what it can while the page is slow
// asks the page to hurry; one that holds less does not.
TEST_F(SlowPageTest, AChannelHalfFullMakesThePageHurry) {
  auto channel = Broadcast<FrameEvent>::create(kFrameChannelCapacity);
  auto& frame_tx = channel.first;
  forwarders_->add(receivers_beside(std::move(channel.second)));
  auto send = [&](std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) {
      frame_tx.send(FrameEvent{"d", FrameDirection::Recv, {}, FrameEvent::Decoded{1, i, 3, false}});
    }
  };
  send(100);
  ASSERT_TRUE(eventually([&] { return queue_->size() == queue_->capacity(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queue_->hurried());
  send(kFrameChannelCapacity / 2);
  EXPECT_TRUE(eventually([&] { return queue_->hurried(); }));
  (void)queue_->take_all();
  EXPECT_FALSE(queue_->hurried());
  { auto gone = std::move(frame_tx); }
  ASSERT_TRUE(eventually([&] {
    (void)queue_->take_all();
    return forwarders_->receivers() == 0;
  }));
}

// One simulated runtime: its four channels, as a device start subscribes to
// them, with the senders the device's tasks would hold.
struct FakeDevice {
  std::string id;
  tarvo::async::BroadcastSender<StateEvent> state;
  tarvo::async::BroadcastSender<FrameEvent> frames;
  tarvo::async::BroadcastSender<DataEvent> data;
  tarvo::async::BroadcastSender<ClientsEvent> clients;

  // Made and handed to `forwarders`, with its "started" sent.
  static FakeDevice started(EventForwarders& forwarders, std::string id) {
    auto [state_tx, state_rx] = Broadcast<StateEvent>::create(kStateChannelCapacity);
    auto [frame_tx, frame_rx] = Broadcast<FrameEvent>::create(kFrameChannelCapacity);
    auto [data_tx, data_rx] = Broadcast<DataEvent>::create(kDataChannelCapacity);
    auto [clients_tx, clients_rx] = Broadcast<ClientsEvent>::create(kClientsChannelCapacity);
    forwarders.add(DeviceReceivers{std::move(state_rx), std::move(frame_rx), std::move(data_rx),
                                   std::move(clients_rx)});
    state_tx.send(StateEvent{StateKind::Started, {id}});
    return FakeDevice{std::move(id), std::move(state_tx), std::move(frame_tx), std::move(data_tx),
                      std::move(clients_tx)};
  }

  // What a device polled flat out sends: more frames than its channel holds.
  void flood(std::uint16_t frames_sent) const {
    for (std::uint16_t i = 0; i < frames_sent; ++i) {
      this->frames.send(FrameEvent{
          id, FrameDirection::Recv, {3, 0, 0, 0, 1}, FrameEvent::Decoded{1, i, 3, false}});
    }
    data.send(DataEvent{id, {1}});
    clients.send(ClientsEvent{id, 16});
  }

  // Its stop: the "stopped" record goes out last; the senders go too unless
  // something still holds the runtime.
  void stop(bool senders_go) {
    state.send(StateEvent{StateKind::Stopped, {id}});
    if (!senders_go) return;
    { auto gone = std::move(state); }
    { auto gone = std::move(frames); }
    { auto gone = std::move(data); }
    { auto gone = std::move(clients); }
  }
};

// The device id and state kind of a queued event ("" kind for the other
// streams).
struct SeenEvent {
  std::string name;
  std::string device;
  std::string kind;
  std::uint16_t transaction_id = 0;  // of a frame
};

SeenEvent seen_event(const tarvo::shell::QueuedEvent& e) {
  auto payload = tarvo::json::parse_json_value(e.payload);
  EXPECT_TRUE(payload.has_value());
  SeenEvent seen{e.name, "", ""};
  if (e.name == "quelta:state") {
    seen.kind = std::string(*payload->find("kind")->as_string());
    seen.device = std::string(*(*payload->find("device_ids")->as_array())[0].as_string());
  } else {
    seen.device = std::string(*payload->find("device_id")->as_string());
  }
  if (e.name == "quelta:frame") {
    seen.transaction_id =
        static_cast<std::uint16_t>(*payload->find("transaction_id")->as_unsigned());
  }
  return seen;
}

// Every device's two state events came, "started" first and "stopped"
// after every other event of that device.
void expect_stopped_last(const std::vector<SeenEvent>& seen, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<std::string>> per_device;
  for (const SeenEvent& e : seen) {
    per_device[e.device].push_back(e.kind.empty() ? e.name : e.kind);
  }
  for (const std::string& id : ids) {
    const std::vector<std::string>& events = per_device[id];
    ASSERT_GE(events.size(), 2u) << id;
    EXPECT_EQ(std::count(events.begin(), events.end(), "started"), 1) << id;
    EXPECT_EQ(std::count(events.begin(), events.end(), "stopped"), 1) << id;
    EXPECT_EQ(events.back(), "stopped") << id;
  }
}

class StartStopCycleTest : public ForwardingTest {
 protected:
  StartStopCycleTest() : ForwardingTest(64) {}

  static constexpr int kDevices = 10;
  static constexpr int kCycles = 20;
  // What may wait for the page whatever the number of cycles: what the
  // running devices' channels hold, a round's take from each of them, the
  // stale records the three streams keep, and the state events (never
  // dropped, two a device and cycle).
  static constexpr std::size_t kBound =
      kDevices * (kFrameChannelCapacity + kDataChannelCapacity + kClientsChannelCapacity) +
      kDevices * 3 * tarvo::quelta::kEventBatchRecords + 3 * EventForwarders::kStaleRecordsKept +
      2 * kDevices * kCycles;
};

// Devices polled flat out start and stop over and over while the page takes
// nothing, then while it takes slowly. What the forwarders hold stays within
// a bound that does not grow with the cycles (without it every stopped
// device kept its whole channel), the stopped devices' receivers go (also
// while something still holds a runtime's channels open), and once the page
// takes everything each device's "stopped" is its last event and no state
// event is lost.
TEST_F(StartStopCycleTest, WhatWaitsForThePageStaysBoundedAndStoppedComesLast) {
  std::vector<std::string> ids;
  std::vector<FakeDevice> still_held;  // runtimes that something still holds
  std::vector<SeenEvent> seen;
  auto take_some = [&](bool slowly) {
    if (!slowly) return;
    for (const auto& e : queue_->take(8)) seen.push_back(seen_event(e));
  };
  std::size_t most_held = 0;
  for (const bool slowly : {false, true}) {
    for (int c = 0; c < kCycles; ++c) {
      std::vector<FakeDevice> running;
      for (int d = 0; d < kDevices; ++d) {
        ids.push_back(fmt::format("{}-c{}-d{}", slowly ? "slow" : "stuck", c, d));
        running.push_back(FakeDevice::started(*forwarders_, ids.back()));
      }
      for (const FakeDevice& device : running) device.flood(5000);
      take_some(slowly);
      for (int d = 0; d < kDevices; ++d) running[d].stop(d % 3 != 0);
      // As the stop does, in every other cycle; else the forwarders find the
      // "stopped" records themselves.
      if (c % 2 == 0) forwarders_->retire_stopped();
      for (auto& device : running) {
        if (device.state.valid()) still_held.push_back(std::move(device));
      }
      take_some(slowly);
      most_held = std::max(most_held, forwarders_->held_records());
      ASSERT_LE(forwarders_->held_records(), kBound) << "cycle " << c;
    }
  }
  // Left: the stale records kept, the batches on their way, and the state
  // records that wait for the page.
  forwarders_->retire_stopped();
  EXPECT_LE(forwarders_->held_records(),
            3 * EventForwarders::kStaleRecordsKept + 2 * ids.size() +
                3 * std::size_t{kDevices} * tarvo::quelta::kEventBatchRecords);

  // The page takes everything now.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((forwarders_->receivers() > still_held.size() || forwarders_->held_records() > 0 ||
          queue_->size() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : queue_->take_all()) seen.push_back(seen_event(e));
    std::this_thread::sleep_for(1ms);
  }
  for (const auto& e : queue_->take_all()) seen.push_back(seen_event(e));
  expect_stopped_last(seen, ids);
  EXPECT_EQ(forwarders_->held_records(), 0u);
  EXPECT_EQ(forwarders_->receivers(), still_held.size());
  still_held.clear();
  EXPECT_TRUE(holding(0));
}

// How the page takes its events while devices polled flat out stop
// together, and whether the stop retires their receivers at once (as
// "stop" does) or the forwarder finds the "stopped" records itself.
struct StopCase {
  const char* name;
  bool page_takes_during_the_flood;
  bool stop_retires;

  friend void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }
};

class SlowPageStopTest : public ForwardingTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  SlowPageStopTest() : ForwardingTest(16) {}
};

// Every device sends more frames than its channel holds while the page is
// slow, so that the forwarder has a batch of the oldest on its way, then all
// stop. The stale records of the stopped devices are bounded together, and
// each device keeps its own newest ones within that bound: the page gets
// every device's last frames, in order, and "stopped" after them; what it
// gets beyond the batch on its way stays within the bound.
TEST_P(SlowPageStopTest, EachStoppedDeviceKeepsItsNewestRecords) {
  constexpr int kDevices = 5;
  constexpr std::uint16_t kFrames = 10000;  // 5,000 requests and their replies
  // What each device keeps at least: its share of the bound.
  constexpr std::size_t kShare = EventForwarders::kStaleRecordsKept / kDevices;
  std::vector<std::string> ids;
  std::vector<FakeDevice> devices;
  for (int d = 0; d < kDevices; ++d) {
    ids.push_back(fmt::format("d{}", d));
    devices.push_back(FakeDevice::started(*forwarders_, ids.back()));
  }
  std::vector<SeenEvent> seen;
  std::atomic<bool> flooding{true};
  std::thread page([&] {
    while (GetParam().page_takes_during_the_flood && flooding) {
      for (const auto& e : queue_->take(8)) seen.push_back(seen_event(e));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (const FakeDevice& device : devices) device.flood(kFrames);
  flooding = false;
  page.join();
  for (FakeDevice& device : devices) device.stop(true);
  if (GetParam().stop_retires) {
    forwarders_->retire_stopped();
    // The stale records, the batch on its way (a take of each receiver)
    // and the state records.
    EXPECT_LE(forwarders_->held_records(), 3 * EventForwarders::kStaleRecordsKept +
                                               kDevices * 3 * tarvo::quelta::kEventBatchRecords +
                                               2 * kDevices);
  }

  ASSERT_TRUE(eventually([&] {
    for (const auto& e : queue_->take_all()) seen.push_back(seen_event(e));
    return forwarders_->held_records() == 0 && forwarders_->receivers() == 0;
  }));
  for (const auto& e : queue_->take_all()) seen.push_back(seen_event(e));
  expect_stopped_last(seen, ids);
  std::size_t frames_seen = 0;
  for (const std::string& id : ids) {
    std::vector<std::uint16_t> tids;
    for (const SeenEvent& e : seen) {
      if (e.device == id && e.name == "quelta:frame") tids.push_back(e.transaction_id);
    }
    frames_seen += tids.size();
    ASSERT_GE(tids.size(), kShare) << id;
    for (std::size_t i = 1; i < tids.size(); ++i) ASSERT_LT(tids[i - 1], tids[i]) << id;
    // Its newest frames, up to its share of the bound, came.
    for (std::size_t k = 0; k < kShare; ++k) {
      ASSERT_EQ(tids[tids.size() - 1 - k], kFrames - 1 - k) << id;
    }
  }
  if (!GetParam().page_takes_during_the_flood) {
    // Before the stop the page took nothing: what the forwarder had taken
    // is what the page's queue holds and one take of each receiver.
    EXPECT_LE(frames_seen, 16 + kDevices * tarvo::quelta::kEventBatchRecords +
                               EventForwarders::kStaleRecordsKept);
  }
}

INSTANTIATE_TEST_SUITE_P(, SlowPageStopTest,
                         ::testing::Values(StopCase{"PageStuckStopRetires", false, true},
                                           StopCase{"PageSlowStopRetires", true, true},
                                           StopCase{"PageStuckForwarderFindsTheStop", false, false},
                                           StopCase{"PageSlowForwarderFindsTheStop", true, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// A page that keeps up gets every record of a device that stops, and then
// its "stopped", also when its records are still on their way at the stop.
TEST_F(ForwardingTest, AStoppedDeviceLosesNothingWhileThePageKeepsUp) {
  std::vector<SeenEvent> seen;
  std::vector<std::string> ids;
  for (int round = 0; round < 20; ++round) {
    ids.push_back(fmt::format("d{}", round));
    FakeDevice device = FakeDevice::started(*forwarders_, ids.back());
    device.flood(100);
    device.stop(round % 2 == 0);
    if (round % 4 < 2) forwarders_->retire_stopped();
    for (const auto& e : queue_->take_all()) seen.push_back(seen_event(e));
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : queue_->take_all()) seen.push_back(seen_event(e));
    return forwarders_->held_records() == 0 && forwarders_->receivers() == 0;
  }));
  expect_stopped_last(seen, ids);
  for (const std::string& id : ids) {
    EXPECT_EQ(std::count_if(
                  seen.begin(), seen.end(),
                  [&](const SeenEvent& e) { return e.device == id && e.name == "quelta:frame"; }),
              100)
        << id;
  }
}

}  // namespace
}  // namespace quelta::app
