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

#include <cstddef>
#include <memory>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/runtime.hpp"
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
  // The four forwarders, running on `worker` of `rt` until the runtime
  // shuts down; what they forward goes to `app`'s page.
  static std::shared_ptr<EventForwarders> start(tarvo::async::Runtime& rt,
                                                tarvo::async::WorkerId worker,
                                                tarvo::shell::AppHandle app);

  // Each record of these receivers becomes an event, in order, within its
  // stream; from any thread.
  void add(DeviceReceivers receivers);
  // The receivers still held, of all four streams.
  std::size_t receivers() const;
  // Every receiver goes, and the events the forwarders took from them and
  // still wait to queue for the page (while the page takes nothing) are not
  // queued.
  void drop_all();

 private:
  EventForwarders() = default;

  std::shared_ptr<StreamForwarder<tarvo::quelta::StateEvent>> state_;
  std::shared_ptr<StreamForwarder<tarvo::quelta::FrameEvent>> frames_;
  std::shared_ptr<StreamForwarder<tarvo::quelta::DataEvent>> data_;
  std::shared_ptr<StreamForwarder<tarvo::quelta::ClientsEvent>> clients_;
};

}  // namespace quelta::app
