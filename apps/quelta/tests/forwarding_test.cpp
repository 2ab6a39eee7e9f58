// The four forwarders between the runtimes' channels and the page: payloads
// byte for byte, order within a channel, many channels at once, a receiver
// let go when its channel closes, and a slow page that makes the forwarder
// lose the oldest records instead of memory growing.

#include "quelta/app/forwarders.hpp"
#include "tarvo/quelta/event_batches.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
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
  state_tx.send(StateEvent{StateKind::Started, {"dev-1"}});
  state_tx.send(StateEvent{StateKind::Stopped, {"a", "B"}});
  state_tx.send(
      StateEvent{StateKind::Stopped, {"line"}, std::string("serial port \"/dev/ttyUSB0\" closed")});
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

}  // namespace
}  // namespace quelta::app
