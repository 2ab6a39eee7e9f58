#pragma once
// What turns the runtimes' records into events for the page
// ("quelta:state", "quelta:frame", "quelta:data" and "quelta:clients"): one
// loop for every device and stream. A start hands it its runtime's four
// receivers; a receiver leaves once its channel has closed and everything it
// held went to the page (after the device's runtime is gone), or when the
// forwarders drop it. They take no lock of the application state.
//
// One loop for all the devices, not a task per device and stream: the ticks
// of every device bring their records at the same moment, and a task per
// device and stream would be woken, and would queue its events for the page,
// once for each of them. Here each channel lists its receiver in one
// ReadySet when it has something, and the one task takes what all of them
// hold, in one go and one batch for the page.
//
// What waits for the page is bounded by the devices that run, not by how
// many started and stopped before: once a device's "stopped" record is taken
// (by the loop, or at once by the stop that sent it, through
// retire_stopped()), its frame, data and client receivers hold stale
// records. Each of those streams keeps at most kStaleRecordsKept of them, of
// all stopped devices together, shared among the devices that still hold
// any: each keeps its newest, the oldest go as a receiver that lagged would
// lose them, and a stale receiver goes as soon as it holds nothing. A
// device's "stopped" follows every other record of it that reaches the
// page, and the state records after it wait behind it; a state record is
// never dropped (but by drop_all()).

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/ready_set.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/watch.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {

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
  // in each of the frame, data and client streams.
  static constexpr std::size_t kStaleRecordsKept = 4096;

  // What wait_until() waits for.
  enum class Drained : std::uint8_t {
    // Every state record taken is queued: each stopped device's "stopped",
    // and before it every other record of that device that the page gets.
    Stopped,
    // Every receiver is gone and every record taken is queued.
    Everything,
  };

  // The forwarders, running on `worker` of `rt` until the runtime shuts
  // down; what they forward goes to `app`'s page.
  static std::shared_ptr<EventForwarders> start(tarvo::async::Runtime& rt,
                                                tarvo::async::WorkerId worker,
                                                tarvo::shell::AppHandle app);
  ~EventForwarders();

  // Each record of these receivers becomes an event, in order, within its
  // stream; from any thread.
  void add(DeviceReceivers receivers);
  // Takes at once what the state receivers hold, and retires the devices
  // whose "stopped" record is among it (see above): for a stop, right after
  // its runtimes stopped, so that their backlog goes whether or not the
  // forwarders get to run meanwhile. From any thread.
  void retire_stopped();
  // The receivers still held, of all four streams; one that went counts
  // until no state record waits to be queued for the page any longer (its
  // own records were queued before).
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
  // The devices' receivers and the state records taken of them.
  struct Devices;

  explicit EventForwarders(tarvo::shell::AppHandle app);
  // The loop: waits for receivers with something for the page, takes a
  // round and emits it. It holds the forwarders for as long as it runs.
  static asio::awaitable<void> forward(std::shared_ptr<EventForwarders> self);
  // Asks the page to hurry whenever a channel comes to hold half of what it
  // can, beside a loop that may be waiting for the page.
  static asio::awaitable<void> hurry(std::shared_ptr<EventForwarders> self);
  // Under mutex_: one round's batch, from the receivers of `keys`, counted
  // in flight.
  std::vector<tarvo::shell::QueuedEvent> take_round(const std::vector<std::uint64_t>& keys);
  bool drained(Drained what) const;

  const tarvo::shell::AppHandle app_;
  mutable std::mutex mutex_;
  std::unique_ptr<Devices> devices_;  // under mutex_
  // Under mutex_: the records of the batch in flight, and of them the state
  // records.
  std::size_t in_flight_ = 0;
  std::size_t in_flight_state_ = 0;
  // Cancelled by drop_all(): the batch on its way from the dropped receivers
  // is not queued. Under mutex_.
  tarvo::async::CancellationToken dropped_;
  // Where the receivers list their keys: once they have something, and once
  // their channel holds half of what it can.
  tarvo::async::ReadySet ready_;
  tarvo::async::ReadySet pressure_;
  // Told after every round and whenever receivers go.
  tarvo::async::WatchSender<int> progress_{std::move(tarvo::async::Watch<int>::create(0).first)};
};

}  // namespace quelta::app
