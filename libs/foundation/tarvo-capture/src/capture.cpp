/*
 * Carries a chunk from a producer to the sinks. tcp_capture_record copies the bytes into a new
 * frame, dispatch_capture filters it by direction, cuts it to max_bytes and calls each sink, and
 * capture_drain closes and removes the sinks. Setters and drain wait for exclusive holds, while
 * dispatch only tries shared holds, so a producer never waits on the hub.
 */
#include "tarvo/capture/capture.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tarvo::capture {

CaptureTimestamp CaptureTimestamp::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return CaptureTimestamp{static_cast<std::int64_t>(ts.tv_sec),
                          static_cast<std::uint32_t>(ts.tv_nsec)};
}

asio::awaitable<void> CaptureHub::set_settings(std::optional<CaptureSettings> settings) {
  auto guard = co_await settings_lock_.lock();
  settings_ = settings;
}

asio::awaitable<void> CaptureHub::add_sink(std::string name, std::unique_ptr<CaptureSink> sink) {
  auto guard = co_await sinks_lock_.lock();
  sinks_.push_back(SinkEntry{std::move(name), std::move(sink)});
}

void dispatch_capture(const CaptureHub& hub, std::shared_ptr<const CapturedFrame> frame) {
  if (!frame) {
    return;
  }
  // These defaults stand in both when no settings were set and when the settings lock is held
  // exclusively at this moment.
  CaptureSettings settings;  // both directions, no limit
  if (auto hold = hub.settings_lock_.try_lock_shared()) {
    if (hub.settings_) {
      settings = *hub.settings_;
    }
  }
  bool enabled =
      frame->direction == kDirectionReceived ? settings.capture_received : settings.capture_sent;
  if (!enabled) {
    return;
  }
  // The shared hold lasts until return, so the list cannot be drained or grown while sinks run; a
  // list held exclusively drops the frame.
  auto hold = hub.sinks_lock_.try_lock_shared();
  if (!hold || hub.sinks_.empty()) {
    return;
  }
  std::shared_ptr<const CapturedFrame> delivered = std::move(frame);
  // Example: with max_bytes 16, a 100-byte payload gives a new frame holding bytes 0..15 with
  // every other field copied; a 16-byte payload passes on as the same pointer.
  if (settings.max_bytes != 0 && delivered->size() > settings.max_bytes) {
    auto cut = std::make_shared<CapturedFrame>(*delivered);
    const auto& bytes = *delivered->payload;
    cut->payload = std::make_shared<const std::vector<std::uint8_t>>(
        bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(settings.max_bytes));
    delivered = std::move(cut);
  }
  for (const auto& entry : hub.sinks_) {
    entry.sink->on_frame(delivered);
  }
}

// The exclusive hold keeps dispatches out while sinks close; after clear, a later drain finds
// nothing to close.
asio::awaitable<void> capture_drain(std::shared_ptr<CaptureHub> hub) {
  auto guard = co_await hub->sinks_lock_.lock();
  for (auto& entry : hub->sinks_) {
    entry.sink->close();
  }
  hub->sinks_.clear();
}

void tcp_capture_record(const CaptureHubPtr& hub, std::uint8_t direction,
                        std::span<const std::uint8_t> bytes, std::string_view local,
                        std::string_view peer) {
  if (!hub || bytes.empty()) {
    return;
  }
  auto frame = std::make_shared<CapturedFrame>();
  frame->payload = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  frame->timestamp = CaptureTimestamp::now();
  frame->source = std::string(local);
  frame->link = fmt::format("{} <-> {}", local, peer);
  frame->transport = "tcp";
  frame->direction = direction;
  dispatch_capture(*hub, std::move(frame));
}

}  // namespace tarvo::capture
