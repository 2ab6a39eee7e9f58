/*
 * Drives a hub through block_on with sinks that record into one shared Recorder. dispatch_capture
 * is called straight from the test thread and returns after every sink has run, so the frames can
 * be checked right after the call. The tests cover absent settings, cutting to max_bytes,
 * direction filters, drain order, dispatch during a drain, the TCP record and concurrent use.
 */
#include "tarvo/capture/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include "tarvo/async/runtime.hpp"

namespace tarvo::capture {
namespace {

// Records what reached it; safe to call from several threads.
struct Recorder {
  std::mutex mutex;
  std::vector<std::shared_ptr<const CapturedFrame>> frames;
  std::vector<std::string> closed;  // names, in close order, shared by all sinks

  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

class RecordingSink : public CaptureSink {
 public:
  RecordingSink(std::string name, std::shared_ptr<Recorder> rec)
      : name_(std::move(name)), rec_(std::move(rec)) {}
  // on_frame and close both take the Recorder's mutex, since producer threads may call sinks at
  // the same time.
  void on_frame(const std::shared_ptr<const CapturedFrame>& frame) override {
    std::lock_guard lock(rec_->mutex);
    rec_->frames.push_back(frame);
  }
  void close() override {
    std::lock_guard lock(rec_->mutex);
    rec_->closed.push_back(name_);
  }

 private:
  std::string name_;
  std::shared_ptr<Recorder> rec_;
};

// Gives the bytes 0, 1, ..., n-1, wrapping at 256, so a payload cut to 16 bytes equals
// bytes_of(16).
std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// Builds a udp frame with fixed source, link and timestamp, so a cut copy can be compared field by
// field with the original.
std::shared_ptr<CapturedFrame> frame_of(std::size_t n, std::uint8_t direction) {
  auto f = std::make_shared<CapturedFrame>();
  f->payload = std::make_shared<const std::vector<std::uint8_t>>(bytes_of(n));
  f->source = "src";
  f->link = "a <-> b";
  f->transport = "udp";
  f->direction = direction;
  f->timestamp = {1700000000, 5};
  return f;
}

class CaptureHubTest : public ::testing::Test {
 protected:
  void add_sinks(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      async::block_on(rt, hub->add_sink(name, std::make_unique<RecordingSink>(name, rec)));
    }
  }
  void set(std::optional<CaptureSettings> s) { async::block_on(rt, hub->set_settings(s)); }

  async::Runtime rt{async::RuntimeOptions{2, 1}};
  CaptureHubPtr hub = std::make_shared<CaptureHub>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

TEST_F(CaptureHubTest, AbsentSettingsPassEveryChunkWhole) {
  add_sinks({"one"});
  auto sent = frame_of(300, kDirectionSent);
  dispatch_capture(*hub, sent);
  dispatch_capture(*hub, frame_of(7, kDirectionReceived));
  // Dispatch ran on this thread and has returned, so both frames are already recorded when they
  // are read here.
  ASSERT_EQ(rec->frames.size(), 2u);
  // The frame itself is handed on, not a copy.
  EXPECT_EQ(rec->frames[0], sent);
  EXPECT_EQ(rec->frames[0]->size(), 300u);
  EXPECT_EQ(rec->frames[0]->direction, kDirectionSent);
  EXPECT_EQ(rec->frames[1]->direction, kDirectionReceived);
}

TEST_F(CaptureHubTest, MaxBytesCutsLongerPayloadsOnly) {
  add_sinks({"one", "two"});
  set(CaptureSettings{16, true, true});
  auto long_frame = frame_of(100, kDirectionReceived);
  auto exact = frame_of(16, kDirectionReceived);
  auto shorter = frame_of(3, kDirectionSent);
  dispatch_capture(*hub, long_frame);
  dispatch_capture(*hub, exact);
  dispatch_capture(*hub, shorter);

  // Three frames sent to two sinks give six entries, in pairs: 0 and 1 hold the cut frame, 2 and 3
  // the exact one, 4 and 5 the shorter one.
  ASSERT_EQ(rec->frames.size(), 6u);
  // Both sinks share the one cut copy; every other field is kept.
  const auto& cut = rec->frames[0];
  EXPECT_EQ(rec->frames[1], cut);
  EXPECT_NE(cut, long_frame);
  EXPECT_EQ(*cut->payload, bytes_of(16));
  EXPECT_EQ(cut->source, long_frame->source);
  EXPECT_EQ(cut->link, long_frame->link);
  EXPECT_EQ(cut->transport, "udp");
  EXPECT_EQ(cut->direction, kDirectionReceived);
  EXPECT_EQ(cut->timestamp, long_frame->timestamp);
  // The producer's frame is untouched.
  EXPECT_EQ(long_frame->size(), 100u);

  // A payload of 16 bytes equals max_bytes and so is not cut: the sink gets the producer's own
  // frame.
  EXPECT_EQ(rec->frames[2], exact);
  EXPECT_EQ(rec->frames[4], shorter);
}

TEST_F(CaptureHubTest, DirectionFilters) {
  add_sinks({"one"});
  struct Case {
    bool sent, received;
    std::size_t sent_reaches, received_reaches;
  };
  const Case cases[] = {
      {true, false, 1, 0},
      {false, true, 0, 1},
      {false, false, 0, 0},
      {true, true, 1, 1},
  };
  for (const Case& c : cases) {
    set(CaptureSettings{0, c.sent, c.received});
    // The list is cleared each round so every case counts from zero; after_sent separates the sent
    // frame's arrival from the received one's.
    rec->frames.clear();
    dispatch_capture(*hub, frame_of(4, kDirectionSent));
    std::size_t after_sent = rec->frames.size();
    dispatch_capture(*hub, frame_of(4, kDirectionReceived));
    EXPECT_EQ(after_sent, c.sent_reaches) << c.sent << c.received;
    EXPECT_EQ(rec->frames.size() - after_sent, c.received_reaches) << c.sent << c.received;
  }
  // Absent settings again: both directions.
  set(std::nullopt);
  rec->frames.clear();
  dispatch_capture(*hub, frame_of(4, kDirectionReceived));
  EXPECT_EQ(rec->frames.size(), 1u);
}

TEST_F(CaptureHubTest, DrainClosesEachSinkOnceInOrderAndEmptiesTheList) {
  add_sinks({"first", "second", "third"});
  async::block_on(rt, capture_drain(hub));
  EXPECT_EQ(rec->closed, (std::vector<std::string>{"first", "second", "third"}));
  // After the drain the list is empty, so dispatch returns at the empty check and no sink sees the
  // frame.
  dispatch_capture(*hub, frame_of(10, kDirectionSent));
  EXPECT_TRUE(rec->frames.empty());
  // A second drain finds nothing to close.
  async::block_on(rt, capture_drain(hub));
  EXPECT_EQ(rec->closed.size(), 3u);
}

// A dispatch that meets the sink list held exclusively drops the frame instead
// of waiting, so a producer never stalls behind a drain.
TEST_F(CaptureHubTest, DispatchDuringDrainDropsInsteadOfWaiting) {
  struct DispatchOnClose : CaptureSink {
    CaptureHub* hub = nullptr;
    std::shared_ptr<Recorder> rec;
    void on_frame(const std::shared_ptr<const CapturedFrame>& f) override {
      std::lock_guard lock(rec->mutex);
      rec->frames.push_back(f);
    }
    // close runs while capture_drain holds the sink list exclusively, so this dispatch fails
    // try_lock_shared and returns at once without recording anything.
    void close() override { dispatch_capture(*hub, frame_of(5, kDirectionSent)); }
  };
  auto sink = std::make_unique<DispatchOnClose>();
  sink->hub = hub.get();
  sink->rec = rec;
  async::block_on(rt, hub->add_sink("self", std::move(sink)));
  async::block_on(rt, capture_drain(hub));
  EXPECT_TRUE(rec->frames.empty());
}

TEST_F(CaptureHubTest, TcpRecordCopiesBytesAndNamesTheConversation) {
  add_sinks({"one"});
  std::vector<std::uint8_t> chunk = bytes_of(12);
  // Taken before the record is made, so the frame's seconds cannot be smaller.
  auto before = CaptureTimestamp::now();
  tcp_capture_record(hub, kDirectionReceived, chunk, "127.0.0.1:502", "127.0.0.1:40000");
  // Changing chunk after the call shows that the payload is a copy, which is compared with
  // bytes_of(12) below.
  chunk[0] = 0xFF;  // the record holds its own copy
  ASSERT_EQ(rec->frames.size(), 1u);
  const CapturedFrame& f = *rec->frames[0];
  EXPECT_EQ(f.source, "127.0.0.1:502");
  EXPECT_EQ(f.link, "127.0.0.1:502 <-> 127.0.0.1:40000");
  EXPECT_EQ(f.transport, "tcp");
  EXPECT_EQ(f.direction, kDirectionReceived);
  EXPECT_EQ(*f.payload, bytes_of(12));
  EXPECT_FALSE(f.decoded.has_value());
  EXPECT_FALSE(f.elapsed.has_value());
  EXPECT_GE(f.timestamp.secs, before.secs);

  // No bytes, or no hub: nothing is built.
  tcp_capture_record(hub, kDirectionSent, {}, "l", "p");
  tcp_capture_record(nullptr, kDirectionSent, chunk, "l", "p");
  EXPECT_EQ(rec->frames.size(), 1u);
}

// Producers on several threads while the settings change and the hub is drained
// at the end; run under ThreadSanitizer this shows the holds are sound.
TEST_F(CaptureHubTest, ConcurrentDispatchSettingsAndDrain) {
  add_sinks({"a", "b"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      while (!stop.load()) {
        // t % 2 makes threads 0 and 2 send and thread 1 receive.
        tcp_capture_record(hub, static_cast<std::uint8_t>(t % 2), bytes_of(40), "l", "p");
      }
    });
  }
  for (std::size_t i = 0; i < 50; ++i) {
    set(CaptureSettings{i % 20, i % 3 != 0, i % 2 == 0});
  }
  set(std::nullopt);
  // Waits until 20 frames have reached the sinks, so the drain happens while producers are still
  // dispatching.
  while (rec->count() < 20) {
    std::this_thread::yield();
  }
  async::block_on(rt, capture_drain(hub));
  // Once the drain has emptied the list, later records find no sinks, so the count must stay the
  // same until the producers stop.
  std::size_t after_drain = rec->count();
  stop = true;
  for (auto& p : producers) {
    p.join();
  }
  EXPECT_EQ(rec->count(), after_drain);
  EXPECT_EQ(rec->closed.size(), 2u);
  for (const auto& f : rec->frames) {
    // Every payload starts at 40 bytes, and a cut only makes it shorter.
    EXPECT_LE(f->size(), 40u);
  }
}

}  // namespace
}  // namespace tarvo::capture
