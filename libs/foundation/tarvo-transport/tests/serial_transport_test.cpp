// The serial kind of the byte transport on pseudo-terminals; RTS and drain
// through a recording line control, since a pseudo-terminal has no RTS.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "tarvo/transport/testing/pty_line.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/capture/capture.hpp"
#include "tarvo/transport/transport.hpp"

namespace tarvo::transport {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using Clock = std::chrono::steady_clock;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records each modem-control and drain call with what the far end of the
// line had received by then.
class RecordingLine final : public LineControl {
 public:
  explicit RecordingLine(const PtyPair& pty) : pty_(pty) {}

  struct Event {
    std::string what;
    Clock::time_point at;
    std::string line_had;
  };

  int set_rts(bool level) override {
    record(level ? "raise" : "drop", received_so_far(false));
    return level ? raise_result : drop_result;
  }
  int drain() override {
    record("drain", received_so_far(expect_written));
    std::unique_lock lock(mutex_);
    if (hold_drain) cv_.wait(lock, [&] { return flushed_; });
    return drain_result;
  }
  int flush_output() override {
    record("flush", {});
    std::lock_guard lock(mutex_);
    flushed_ = true;
    cv_.notify_all();
    return 0;
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.what);
    return out;
  }

  int raise_result = 0;
  int drop_result = 0;
  int drain_result = 0;
  bool hold_drain = false;
  bool expect_written = true;  // false where nothing is sent before a drain  // like a line held by
                               // flow control: only a flush ends it

 private:
  // Bytes reach the master through the tty layer's work queue: give them a
  // moment when some are expected.
  std::string received_so_far(bool expect_some) {
    std::string got = pty_.read_master_now();
    auto until = Clock::now() + 1s;
    while (expect_some && got.empty() && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      got += pty_.read_master_now();
    }
    return got;
  }
  void record(std::string what, std::string had) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(what), Clock::now(), std::move(had)});
  }

  const PtyPair& pty_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool flushed_ = false;
  std::vector<Event> events_;
};

class RecordingSink final : public capture::CaptureSink {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<const capture::CapturedFrame>> frames;
    int closed = 0;
  };
  explicit RecordingSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void on_frame(const std::shared_ptr<const capture::CapturedFrame>& f) override {
    std::lock_guard lock(s_->mutex);
    s_->frames.push_back(f);
  }
  void close() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closed;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class SerialTransportTest : public ::testing::Test {
 protected:
  Transport open(SerialConfig config, std::shared_ptr<LineControl> line = nullptr,
                 Duration shutdown = Duration::from_secs(5), CaptureHubPtr hub = nullptr) {
    auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
    EXPECT_TRUE(port.has_value());
    return make_serial_transport(rt, rt.executor(), std::move(*port), pty.path(), config, shutdown,
                                 std::move(hub), std::move(line));
  }
  Result<std::size_t, TransportError> recv(Transport t, std::span<std::uint8_t> buf) {
    return async::block_on(rt, transport_recv(t, buf));
  }
  Result<std::size_t, TransportError> send(Transport t, const std::string& s) {
    return async::block_on(rt, transport_send(t, bytes_of(s)));
  }
  Result<void, TransportError> close(Transport t) {
    return async::block_on(rt, transport_close(t));
  }

  async::Runtime rt;
  PtyPair pty;
};

TEST_F(SerialTransportTest, ReceiveTimesOutWithTheDefaultReadTimeoutAndCountsIt) {
  auto t = open(SerialConfig{});
  std::array<std::uint8_t, 16> buf{};
  auto started = Clock::now();
  auto r = recv(t, buf);
  auto waited = Clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TransportErrorKind::SerialTimeout);
  EXPECT_EQ(r.error().message(), "serial port timeout: read timeout after 1s on " + pty.path());
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(t.stats().errors.load(), 1u);
  EXPECT_EQ(t.stats().frames_received.load(), 0u);
}

TEST_F(SerialTransportTest, BytesFlowBothWaysAndAreCounted) {
  SerialConfig config;
  config.read_timeout = Duration::from_millis(2000);
  auto t = open(config);
  pty.write_master("\x01\x03\x05");
  std::array<std::uint8_t, 2> small{};
  auto first = recv(t, small);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 2u);
  auto second = recv(t, small);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(t.stats().bytes_received.load(), 3u);
  EXPECT_EQ(t.stats().frames_received.load(), 2u);

  auto sent = send(t, "reply");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 5u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pty.read_master_now(), "reply");
  EXPECT_EQ(t.stats().bytes_sent.load(), 5u);
  EXPECT_EQ(t.stats().frames_sent.load(), 1u);
  EXPECT_EQ(t.stats().errors.load(), 0u);
}

TEST_F(SerialTransportTest, SendAllGoesOnAfterEveryShortSend) {
  auto t = open(SerialConfig{});
  std::string text(100'000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  // The far end takes the bytes while they come: the line holds far fewer.
  std::string got;
  std::thread far_end([&] {
    char buf[4096];
    while (got.size() < text.size()) {
      pollfd p{pty.master(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      const ssize_t n = ::read(pty.master(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto sent = async::block_on(rt, transport_send_all(t, bytes_of(text)));
  far_end.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(got == text);
  EXPECT_GT(t.stats().frames_sent.load(), 1u);  // it did take several sends
  EXPECT_EQ(t.stats().bytes_sent.load(), text.size());
}

TEST_F(SerialTransportTest, HangUpOfTheFarEndReadsAsAClosedPort) {
  auto t = open(SerialConfig{});
  pty.close_master();
  std::array<std::uint8_t, 8> buf{};
  auto r = recv(t, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection closed: serial port " + pty.path() + " closed");
  EXPECT_EQ(t.stats().errors.load(), 1u);
}

TEST_F(SerialTransportTest, RtsIsRaisedAroundTheWriteInOrderWithItsDelays) {
  auto line = std::make_shared<RecordingLine>(pty);
  SerialConfig config;
  config.rts_control = true;
  config.rts_delay = Duration::from_millis(5);
  auto t = open(config, line);
  auto sent = send(t, "\x01\x06");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  auto ev = line->events();
  ASSERT_EQ(line->names(), (std::vector<std::string>{"raise", "drain", "drop"}));
  EXPECT_EQ(ev[0].line_had, "") << "written before RTS was raised";
  EXPECT_EQ(ev[1].line_had, "\x01\x06") << "drained before the write";
  EXPECT_GE(ev[1].at - ev[0].at, 5ms);
  EXPECT_GE(ev[2].at - ev[1].at, 5ms);
  EXPECT_EQ(t.stats().frames_sent.load(), 1u);
}

TEST_F(SerialTransportTest, WithoutRtsControlTheLineIsNeverTouched) {
  auto line = std::make_shared<RecordingLine>(pty);
  SerialConfig config;
  config.rts_delay = Duration::from_millis(5);
  auto t = open(config, line);
  ASSERT_TRUE(send(t, "x").has_value());
  EXPECT_TRUE(line->events().empty());
}

// Once raised, RTS is dropped on every way out of a send.
TEST_F(SerialTransportTest, FailedSendsStillDropRts) {
  {
    auto line = std::make_shared<RecordingLine>(pty);
    line->drain_result = EIO;
    SerialConfig config;
    config.rts_control = true;
    auto t = open(config, line);
    auto r = send(t, "abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "I/O error: Input/output error (os error 5)");
    EXPECT_EQ(line->names(), (std::vector<std::string>{"raise", "drain", "drop"}));
    EXPECT_EQ(t.stats().errors.load(), 1u);
    EXPECT_EQ(t.stats().frames_sent.load(), 0u);
  }
  {
    PtyPair hung;
    auto line = std::make_shared<RecordingLine>(hung);
    SerialConfig config;
    config.rts_control = false;  // present: RTS is driven whatever its value
    auto port = SerialPort::open(hung.path(), SerialLineSettings{}, nullptr);
    ASSERT_TRUE(port.has_value());
    auto t = make_serial_transport(rt, rt.executor(), std::move(*port), hung.path(), config,
                                   Duration::from_secs(5), nullptr, line);
    hung.close_master();  // writes now fail
    auto r = send(t, "abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TransportErrorKind::Io);
    EXPECT_EQ(line->names(), (std::vector<std::string>{"raise", "drop"}));
    EXPECT_EQ(t.stats().errors.load(), 1u);
  }
}

TEST_F(SerialTransportTest, RtsFailuresFailTheSendWithoutCounting) {
  // The real modem-control call on a pseudo-terminal is refused by the system.
  SerialConfig config;
  config.rts_control = true;
  auto t = open(config);
  auto r = send(t, "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "serial port configuration error: set RTS on " + pty.path() +
                                     " failed: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(t.stats().errors.load(), 0u);
  EXPECT_EQ(pty.read_master_now(), "");

  PtyPair other;
  auto line = std::make_shared<RecordingLine>(other);
  line->drop_result = EIO;
  auto port = SerialPort::open(other.path(), SerialLineSettings{}, nullptr);
  auto t2 = make_serial_transport(rt, rt.executor(), std::move(*port), other.path(), config,
                                  Duration::from_secs(5), nullptr, line);
  auto dropped = send(t2, "abc");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), TransportErrorKind::SerialConfiguration);
  EXPECT_EQ(t2.stats().errors.load(), 0u);
  EXPECT_EQ(line->names(), (std::vector<std::string>{"raise", "drain", "drop"}));
}

// A line held by flow control never drains; closing must still end, within
// the shutdown time-out, and discard what is left.
TEST_F(SerialTransportTest, CloseGivesUpDrainingAfterTheShutdownTimeout) {
  auto line = std::make_shared<RecordingLine>(pty);
  line->hold_drain = true;
  line->expect_written = false;
  auto t = open(SerialConfig{}, line, Duration::from_millis(300));
  auto started = Clock::now();
  auto r = close(t);
  auto waited = Clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "I/O error: flush on close: output not drained within 300ms");
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(line->names(), (std::vector<std::string>{"drain", "flush"}));
  // The transport stays usable afterwards.
  pty.write_master("z");
  std::array<std::uint8_t, 4> buf{};
  auto after = recv(t, buf);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(t.stats().errors.load(), 0u);
}

TEST_F(SerialTransportTest, CloseReportsAFailedDrainAndDrainsTheCaptureOnlyOnSuccess) {
  auto shared = std::make_shared<RecordingSink::Shared>();
  auto hub = std::make_shared<capture::CaptureHub>();
  async::block_on(rt, hub->add_sink("mem", std::make_unique<RecordingSink>(shared)));

  auto line = std::make_shared<RecordingLine>(pty);
  line->drain_result = EIO;
  line->expect_written = false;
  auto t = open(SerialConfig{}, line, Duration::from_secs(5), hub);
  auto failed = close(t);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "I/O error: flush on close: Input/output error (os error 5)");
  EXPECT_EQ(shared->closed, 0);

  line->drain_result = 0;
  ASSERT_TRUE(close(t).has_value());
  EXPECT_EQ(shared->closed, 1);
}

// A device stopped and started again reopens its line at once: once a close
// has returned and the last handle is gone, nothing of ours may still hold
// the port's descriptor (and with it the exclusive lock on the line), and
// the terminal is out of exclusive mode, which would refuse anyone but root.
TEST_F(SerialTransportTest, AClosedPortCanBeOpenedAgainAtOnce) {
  for (int round = 0; round < 200; ++round) {
    {
      auto line = std::make_shared<RecordingLine>(pty);
      line->expect_written = false;
      auto t = open(SerialConfig{}, line);
      ASSERT_EQ(testing::exclusive_mode(pty.path()), true);
      ASSERT_TRUE(close(t).has_value());
    }
    ASSERT_EQ(testing::exclusive_mode(pty.path()), false) << "round " << round;
    auto again = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
    ASSERT_TRUE(again.has_value()) << "round " << round << ": " << again.error();
  }
}

// However the serving of a line ends (a stop closes it, a failed drain or a
// line that went away leaves the server without a close), the last handle
// takes the terminal out of exclusive mode; a drain still running on the
// blocking pool holds the port until it ends.
TEST_F(SerialTransportTest, EveryWayALineEndsLeavesExclusiveMode) {
  struct Case {
    const char* what;
    int drain_result;
    bool hold_drain;
    bool close_first;
  };
  const Case cases[] = {
      {"closed", 0, false, true},
      {"a close whose drain failed", EIO, false, true},
      {"dropped without a close", 0, false, false},
      {"a close given up while its drain runs", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = std::make_shared<RecordingLine>(pty);
    line->expect_written = false;
    line->drain_result = c.drain_result;
    line->hold_drain = c.hold_drain;
    {
      auto t = open(SerialConfig{}, line, Duration::from_millis(200));
      ASSERT_EQ(testing::exclusive_mode(pty.path()), true);
      if (c.close_first) (void)close(t);
    }
    // A held drain was released by the close's flush; it lets go of the
    // port as it ends, which may come a moment after the close returned.
    const auto until = Clock::now() + 10s;
    while (testing::exclusive_mode(pty.path()) != false && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(testing::exclusive_mode(pty.path()), false);
  }
}

TEST_F(SerialTransportTest, CaptureRecordsNameThePortAndTheDirection) {
  auto shared = std::make_shared<RecordingSink::Shared>();
  auto hub = std::make_shared<capture::CaptureHub>();
  async::block_on(rt, hub->add_sink("mem", std::make_unique<RecordingSink>(shared)));
  auto t = open(SerialConfig{}, nullptr, Duration::from_secs(5), hub);

  ASSERT_TRUE(send(t, "out").has_value());
  pty.write_master("in");
  std::array<std::uint8_t, 8> buf{};
  ASSERT_TRUE(recv(t, buf).has_value());

  std::lock_guard lock(shared->mutex);
  ASSERT_EQ(shared->frames.size(), 2u);
  const auto& sent = *shared->frames[0];
  EXPECT_EQ(sent.transport, "serial");
  EXPECT_EQ(sent.direction, capture::kDirectionSent);
  EXPECT_EQ(sent.source, pty.path());
  EXPECT_FALSE(sent.link.has_value());
  EXPECT_EQ(*sent.payload, (std::vector<std::uint8_t>{'o', 'u', 't'}));
  const auto& got = *shared->frames[1];
  EXPECT_EQ(got.direction, capture::kDirectionReceived);
  EXPECT_EQ(got.link, "serial://" + pty.path());
  EXPECT_EQ(*got.payload, (std::vector<std::uint8_t>{'i', 'n'}));
}

// What the serial server does when it is stopped: the wait for a frame loses
// the race against the token, then the transport is closed.
asio::awaitable<std::optional<Result<std::size_t, TransportError>>> recv_until(
    async::CancellationToken token, Transport t, std::span<std::uint8_t> buf) {
  auto r = co_await async::until_cancelled(token, transport_recv(t, buf));
  co_return r;
}

asio::awaitable<void> cancel_after(async::CancellationToken token,
                                   std::chrono::milliseconds delay) {
  co_await async::sleep_for(delay);
  token.cancel();
}

// Cancels once the line has seen `what`: a stop meant for the middle of an
// operation must not come before it began, however late a loaded machine
// runs the operation.
asio::awaitable<void> cancel_once_seen(async::CancellationToken token,
                                       std::shared_ptr<RecordingLine> line, std::string what) {
  for (;;) {
    auto names = line->names();
    if (std::find(names.begin(), names.end(), what) != names.end()) break;
    co_await async::sleep_for(1ms);
  }
  co_await async::sleep_for(50ms);
  token.cancel();
}

TEST_F(SerialTransportTest, ACancelledWaitReleasesTheTransportForClose) {
  SerialConfig config;
  config.read_timeout = Duration::from_secs(30);
  auto t = open(config);
  async::CancellationToken token;
  asio::co_spawn(rt.make_strand(), cancel_after(token, 100ms), asio::detached);
  std::array<std::uint8_t, 8> buf{};
  auto started = Clock::now();
  auto r = async::block_on(rt, recv_until(token, t, buf));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(t.stats().errors.load(), 0u);
  EXPECT_TRUE(close(t).has_value());
}

asio::awaitable<std::optional<Result<void, TransportError>>> close_until(
    async::CancellationToken token, Transport t) {
  auto r = co_await async::until_cancelled(token, transport_close(t));
  co_return r;
}

// A stop that comes while a close waits for its drain ends the close as
// cancelled: the drain cut short is no failure of the line.
TEST_F(SerialTransportTest, ACloseCutShortWhileDrainingGivesNoDrainFailure) {
  auto line = std::make_shared<RecordingLine>(pty);
  line->hold_drain = true;
  line->expect_written = false;
  auto t = open(SerialConfig{}, line, Duration::from_secs(30));
  async::CancellationToken token;
  asio::co_spawn(rt.make_strand(), cancel_once_seen(token, line, "drain"), asio::detached);
  auto r = async::block_on(rt, close_until(token, t));
  EXPECT_FALSE(r.has_value()) << r->error().message();
  EXPECT_EQ(t.stats().errors.load(), 0u);
  line->flush_output();  // lets the held drain end
}

asio::awaitable<std::optional<Result<std::size_t, TransportError>>> send_until(
    async::CancellationToken token, Transport t, std::string bytes) {
  auto r = co_await async::until_cancelled(token, transport_send(t, bytes_of(bytes)));
  co_return r;
}

TEST_F(SerialTransportTest, ASendCancelledDuringTheRtsDelayDropsRts) {
  auto line = std::make_shared<RecordingLine>(pty);
  SerialConfig config;
  config.rts_control = true;
  config.rts_delay = Duration::from_secs(10);
  auto t = open(config, line);
  async::CancellationToken token;
  asio::co_spawn(rt.make_strand(), cancel_once_seen(token, line, "raise"), asio::detached);
  auto r = async::block_on(rt, send_until(token, t, "abc"));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(line->names(), (std::vector<std::string>{"raise", "drop"}));
  EXPECT_EQ(pty.read_master_now(), "");
}

}  // namespace
}  // namespace tarvo::transport
