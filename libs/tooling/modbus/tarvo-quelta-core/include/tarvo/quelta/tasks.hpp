#pragma once
// The background tasks of a started runtime besides its servers: the tick,
// the frame forwarder of each device and the client-count forwarder of
// each TCP device. Each runs until its token is cancelled or its input
// closes; none fails or reports anything.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/watch.hpp"
#include "tarvo/modbus/hook.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/quelta/runtime.hpp"

namespace tarvo::quelta {

// Animates every device of `devices` on the schedule start + k x interval
// and sends a DataEvent for a device on its first tick and whenever its
// store's change counter moved since the previous one. The first tick comes
// at once; the schedule's start is the instant at or before the loop begins
// on a grid of the steady clock shared by every tick loop of the process
// (its step is the interval, or for an interval above 100 ms the largest
// whole number of milliseconds up to 100 that divides it), so the ticks of
// every runtime with one interval fall due together and the second tick may
// come less than one interval after the first. The simulated time counts
// from when the loop begins.
// Each tick comes at its instant, later only by the worker's time
// for the ticks due before it at that instant; a tick is skipped only when
// the loop fell a whole interval behind. Locks: the map (shared), then each entry's
// points, then its store (exclusive); events go out after all are released.
// The interval is the project's tick_interval_ms as it stands; a count too
// large for the clock saturates instead of wrapping.
asio::awaitable<void> run_tick_loop(std::uint64_t interval_ms, std::shared_ptr<DeviceMap> devices,
                                    tarvo::async::BroadcastSender<DataEvent> data_tx,
                                    tarvo::async::CancellationToken token);

// One tick over every device: evaluates its points at `elapsed_ms` and
// gives the DataEvents of the devices whose change counter differs from the
// one in `seen` (or that `seen` does not hold yet), updating `seen`. Takes
// and releases the locks itself; the caller sends the events.
std::vector<DataEvent> tick_devices(DeviceMap& devices, std::uint64_t elapsed_ms,
                                    std::unordered_map<std::string, std::uint64_t>& seen);

// At most this many rejected frames are forwarded per window.
inline constexpr std::uint32_t kFramesPerWindow = 10;
inline constexpr auto kFrameWindow = std::chrono::seconds(1);

// The frame forwarder's window: at most 10 frames per window of at least
// one second; a window restarts only when a frame arrives a second or more
// after its start. The first frame of a window reports how many frames were
// dropped since the last one forwarded.
class FrameRateLimit {
 public:
  explicit FrameRateLimit(tarvo::async::Clock::time_point start) : window_start_(start) {}

  // The error text to forward the frame with, or none when it is dropped.
  std::optional<std::string> admit(tarvo::async::Clock::time_point now,
                                   std::optional<std::string> error);

  std::uint64_t dropped() const { return dropped_; }

 private:
  tarvo::async::Clock::time_point window_start_;
  std::uint32_t count_ = 0;
  std::uint64_t dropped_ = 0;
};

// Turns the device's rejected frames into undecodable FrameEvents (error
// "undecodable frame" when the record has none), rate-limited as above.
// Ends when the channel closes.
asio::awaitable<void> forward_frames(
    std::string device_id, tarvo::async::BroadcastReceiver<tarvo::modbus::TrafficRecord> traffic,
    tarvo::async::BroadcastSender<FrameEvent> frame_tx, tarvo::async::CancellationToken token);

// Keeps the device's `clients` counter at the TCP server's connection count
// and sends a ClientsEvent on each change seen (none for the count present
// at subscription). When the server ends and its watch closes, the count
// goes to 0 and one last ClientsEvent with 0 is sent.
asio::awaitable<void> forward_client_counts(tarvo::async::WatchReceiver<std::uint32_t> counts,
                                            std::string device_id,
                                            std::shared_ptr<std::atomic<std::uint32_t>> clients,
                                            tarvo::async::BroadcastSender<ClientsEvent> clients_tx,
                                            tarvo::async::CancellationToken token);

}  // namespace tarvo::quelta
