#include "quelta/app/forwarders.hpp"

#include <string>
#include <utility>

#include "tarvo/quelta/event_json.hpp"

namespace quelta::app {
namespace {

using tarvo::async::BroadcastReceiver;
using tarvo::shell::AppHandle;

// The one loop of all four forwarders.
//
// The emit waits for room in the bounded queue towards the page: a slow page
// holds this loop up, never the device. Meanwhile the channel keeps only its
// newest records and this receiver, having fallen behind, is told so once
// and goes on with the oldest record still held. So a slow page sees a gap
// instead of memory growing without bound.
template <class Record>
asio::awaitable<void> forward_records(AppHandle app, BroadcastReceiver<Record> rx) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().is_closed()) co_return;
      continue;  // lagged: nothing is emitted for the lost records
    }
    std::string payload = tarvo::quelta::event_payload_json(*next);
    std::string name(tarvo::quelta::event_name(*next));
    auto emitted = co_await app.emit(std::move(name), std::move(payload));
    (void)emitted;  // a refused emit is dropped; the next record goes as usual
  }
}

}  // namespace

asio::awaitable<void> forward_state_events(AppHandle app,
                                           BroadcastReceiver<tarvo::quelta::StateEvent> rx) {
  return forward_records(std::move(app), std::move(rx));
}

asio::awaitable<void> forward_frame_events(AppHandle app,
                                           BroadcastReceiver<tarvo::quelta::FrameEvent> rx) {
  return forward_records(std::move(app), std::move(rx));
}

asio::awaitable<void> forward_data_events(AppHandle app,
                                          BroadcastReceiver<tarvo::quelta::DataEvent> rx) {
  return forward_records(std::move(app), std::move(rx));
}

asio::awaitable<void> forward_clients_events(AppHandle app,
                                             BroadcastReceiver<tarvo::quelta::ClientsEvent> rx) {
  return forward_records(std::move(app), std::move(rx));
}

}  // namespace quelta::app
