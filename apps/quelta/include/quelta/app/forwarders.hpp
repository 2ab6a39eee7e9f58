#pragma once
// What turns the runtimes' records into events for the page: one forwarder
// for each of the four streams ("quelta:state", "quelta:frame",
// "quelta:data" and "quelta:clients"), shared by every started device. A
// start hands them its runtime's four receivers; a receiver leaves once its
// channel has closed and everything it held went to the page (after the
// device's runtime is gone), or when the forwarders drop it. They take no
// lock of the application state.
//
// One forwarder for all the devices, not one per device: the ticks of every
// device bring their records at the same moment, and a task per device and
// stream would be woken, and would queue its events for the page, once for
// each of them. Here each channel lists itself in its stream's ReadySet when
// it has something, and the stream's one task takes what all of them hold,
// in one go and one batch for the page.
//
// What waits for the page is bounded by the devices that run, not by how
// many started and stopped before: once a device's "stopped" record is taken
// (by the state forwarder, or at once by the stop that sent it, through
// retire_stopped()), its frame, data and client receivers are retired. Each
// of those streams keeps at most kStaleRecordsKept records of all its
// retired receivers together (the newest, of the kStaleDevicesKept devices
// that stopped last), drops the rest as a receiver that lagged would lose
// them, and lets go of a retired receiver as soon as it holds nothing more. The "stopped" event
// itself waits until the other three streams have queued what they took of that device, so that it
// is the device's last event; a state record is never dropped (but by drop_all()).

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/watch.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {

template <class Record>
class StreamForwarder;

// A started device's four receivers, as the forwarders take them.
struct DeviceReceivers {
  tarvo::async::BroadcastReceiver<tarvo::quelta::StateEvent> state;
  tarvo::async::BroadcastReceiver<tarvo::quelta::FrameEvent> frames;
  tarvo::async::BroadcastReceiver<tarvo::quelta::DataEvent> data;
  tarvo::async::BroadcastReceiver<tarvo::quelta::ClientsEvent> clients;
};

class EventForwarders {
 public:
  // The most records that the receivers of stopped devices keep, together,
  // in each of the frame, data and client streams, and the most stopped
  // devices whose receivers keep any.
  static constexpr std::size_t kStaleRecordsKept = 4096;
  static constexpr std::size_t kStaleDevicesKept = 1024;

  // What wait_until() waits for.
  enum class Drained : std::uint8_t {
    // Every stopped device's receivers are gone and its records queued.
    Stopped,
    // Every receiver is gone and every record taken is queued.
    Everything,
  };

  // The four forwarders, running on `worker` of `rt` until the runtime
  // shuts down; what they forward goes to `app`'s page.
  static std::shared_ptr<EventForwarders> start(tarvo::async::Runtime& rt,
                                                tarvo::async::WorkerId worker,
                                                tarvo::shell::AppHandle app);

  // Each record of these receivers becomes an event, in order, within its
  // stream; from any thread.
  void add(DeviceReceivers receivers);
  // Takes at once what the state receivers hold, and retires the devices
  // whose "stopped" record is among it (see above): for a stop, right after
  // its runtimes stopped, so that their backlog goes whether or not the
  // forwarders get to run meanwhile. From any thread.
  void retire_stopped();
  // The receivers still held, of all four streams.
  std::size_t receivers() const;
  // The records that the forwarders hold, in their receivers' channels and
  // taken from them but not yet queued for the page.
  std::size_t held_records() const;
  // Completes once `what` holds, or at `deadline`; true when it holds.
  asio::awaitable<bool> wait_until(Drained what, tarvo::async::Clock::time_point deadline) const;
  // Every receiver goes, and the events the forwarders took from them and
  // still wait to queue for the page (while the page takes nothing) are not
  // queued.
  void drop_all();

 private:
  EventForwarders() = default;
  bool drained(Drained what) const;

  std::shared_ptr<StreamForwarder<tarvo::quelta::StateEvent>> state_;
  std::shared_ptr<StreamForwarder<tarvo::quelta::FrameEvent>> frames_;
  std::shared_ptr<StreamForwarder<tarvo::quelta::DataEvent>> data_;
  std::shared_ptr<StreamForwarder<tarvo::quelta::ClientsEvent>> clients_;
  // Told whenever a receiver leaves or a taken record is queued.
  std::shared_ptr<tarvo::async::WatchSender<int>> progress_;
  // The key of each device's receivers, the same in the four streams.
  std::atomic<std::uint64_t> last_key_{0};
};

}  // namespace quelta::app
