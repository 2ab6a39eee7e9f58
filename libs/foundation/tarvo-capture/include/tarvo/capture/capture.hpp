#pragma once
// The capture tap of the byte transports: each chunk a transport or a TCP
// connection moves can be copied into a CapturedFrame and handed to named sinks.
// A transport holds an optional hub (a null shared_ptr); without one nothing is
// built and nothing is copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo/async/rwlock.hpp"
#include "tarvo/core/duration.hpp"

namespace tarvo::capture {

inline constexpr std::uint8_t kDirectionSent = 0;
inline constexpr std::uint8_t kDirectionReceived = 1;

struct CaptureSettings {
  std::size_t max_bytes = 0;  // 0: no limit; otherwise sinks get at most this many bytes
  bool capture_sent = true;
  bool capture_received = true;

  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

// Wall-clock time since the Unix epoch.
struct CaptureTimestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static CaptureTimestamp now();
  friend bool operator==(const CaptureTimestamp&, const CaptureTimestamp&) = default;
};

// A decoded view of a chunk; no producer in this system fills it.
struct DecodedView {
  std::string summary;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const DecodedView&, const DecodedView&) = default;
};

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

struct CapturedFrame {
  std::optional<std::string> source;  // where the chunk was captured
  std::optional<std::string> link;    // the conversation, "{local} <-> {peer}" on TCP
  std::optional<DecodedView> decoded;
  // Room for sinks and later producers; nothing here fills them.
  std::optional<std::string> protocol;
  std::optional<std::string> note;
  std::optional<std::vector<std::uint8_t>> raw;
  CaptureTimestamp timestamp;
  std::optional<core::Duration> elapsed;  // not filled here either
  Payload payload;                        // a copy of the chunk, shared by all sinks
  std::string_view transport;             // "tcp", "udp" or "serial" (static text)
  std::uint8_t direction = kDirectionSent;

  std::size_t size() const { return payload ? payload->size() : 0; }
};

// What a sink offers. on_frame may run on several tasks at once (sinks are
// called under a shared hold of the sink list) and must be safe for that.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void on_frame(const std::shared_ptr<const CapturedFrame>& frame) = 0;
  // Never called by the system; a sink may use it for buffered output.
  virtual void flush() {}
  // Called once when the hub is drained.
  virtual void close() = 0;
};

class CaptureHub {
 public:
  CaptureHub() = default;
  CaptureHub(const CaptureHub&) = delete;
  CaptureHub& operator=(const CaptureHub&) = delete;

  // Replaces the settings (absent: both directions, no limit). Waits for exclusive use.
  asio::awaitable<void> set_settings(std::optional<CaptureSettings> settings);
  // Appends a named sink. Waits for exclusive use of the list.
  asio::awaitable<void> add_sink(std::string name, std::unique_ptr<CaptureSink> sink);

 private:
  struct SinkEntry {
    std::string name;
    std::unique_ptr<CaptureSink> sink;
  };

  friend void dispatch_capture(const CaptureHub& hub, std::shared_ptr<const CapturedFrame> frame);
  friend asio::awaitable<void> capture_drain(std::shared_ptr<CaptureHub> hub);

  // Each field is only touched under its lock.
  mutable async::AsyncRwLock settings_lock_;
  std::optional<CaptureSettings> settings_;
  mutable async::AsyncRwLock sinks_lock_;
  std::vector<SinkEntry> sinks_;
};

using CaptureHubPtr = std::shared_ptr<CaptureHub>;

// Hands the frame to every sink, or to none. Never waits, never fails: settings
// that are being changed count as absent, a sink list being changed drops the frame.
void dispatch_capture(const CaptureHub& hub, std::shared_ptr<const CapturedFrame> frame);

// Waits for exclusive use of the sink list, closes every sink in list order and
// empties the list.
asio::awaitable<void> capture_drain(std::shared_ptr<CaptureHub> hub);

// The record of one TCP chunk: source = local address, link = "{local} <-> {peer}",
// transport "tcp". Nothing happens without a hub or without bytes. The addresses
// come as text ("127.0.0.1:502", "[::1]:502") so that this library stays below
// the transports that format them.
void tcp_capture_record(const CaptureHubPtr& hub, std::uint8_t direction,
                        std::span<const std::uint8_t> bytes, std::string_view local,
                        std::string_view peer);

}  // namespace tarvo::capture
