// The four forwarders between a runtime's channels and the page: payloads
// byte for byte, order within a channel, the end when a channel closes, and
// a slow page that makes the forwarder lose the oldest records instead of
// memory growing.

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

  tarvo::async::Runtime rt_{tarvo::async::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<tarvo::shell::EventQueue> queue_;
  tarvo::shell::AppHandle app_;
};

// Each channel's records come out in order, as compact payloads with the
// record's keys in field order; when the senders go, what is still queued is
// delivered and the forwarder ends by itself.
TEST_F(ForwardingTest, EachRecordBecomesOneEventOfItsChannelAndTheForwarderEndsWithTheChannel) {
  auto [state_tx, state_rx] = Broadcast<StateEvent>::create(kStateChannelCapacity);
  auto [frame_tx, frame_rx] = Broadcast<FrameEvent>::create(kFrameChannelCapacity);
  auto [data_tx, data_rx] = Broadcast<DataEvent>::create(kDataChannelCapacity);
  auto [clients_tx, clients_rx] = Broadcast<ClientsEvent>::create(kClientsChannelCapacity);
  std::vector<tarvo::async::JoinHandle<void>> tasks;
  tasks.push_back(tarvo::async::spawn(rt_, forward_state_events(app_, std::move(state_rx))));
  tasks.push_back(tarvo::async::spawn(rt_, forward_frame_events(app_, std::move(frame_rx))));
  tasks.push_back(tarvo::async::spawn(rt_, forward_data_events(app_, std::move(data_rx))));
  tasks.push_back(tarvo::async::spawn(rt_, forward_clients_events(app_, std::move(clients_rx))));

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

  for (auto& task : tasks) {
    auto ended = tarvo::async::block_on(rt_, task.join());
    EXPECT_TRUE(ended.has_value());
  }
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
  auto task = tarvo::async::spawn(rt_, forward_frame_events(app_, std::move(frame_rx)));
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
  auto ended = tarvo::async::block_on(rt_, task.join());
  EXPECT_TRUE(ended.has_value());
}

}  // namespace
}  // namespace quelta::app
