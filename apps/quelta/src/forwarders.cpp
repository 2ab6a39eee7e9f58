#include "quelta/app/forwarders.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tarvo/async/time.hpp"
#include "tarvo/quelta/event_batches.hpp"
#include "tarvo/quelta/event_json.hpp"

namespace quelta::app {
namespace {

using tarvo::async::BroadcastReceiver;
using tarvo::shell::AppHandle;
using tarvo::shell::QueuedEvent;

// The one loop of all four forwarders.
//
// Everything the receiver holds is taken at once and emitted as one batch,
// in order. The next batch comes no sooner than a little pause after it (the
// emptier the batch, the longer), so that the device's workers, which send
// the records, do not wake this task for every record; records that come
// later than that are taken as they come, without a timer's wake-up of
// their own.
//
// The emit waits for room in the bounded queue towards the page: a slow page
// holds this loop up, never the device. Meanwhile the channel keeps only its
// newest records and this receiver, having fallen behind, is told so once
// and goes on with the oldest record still held. So a slow page sees a gap
// instead of memory growing without bound.
template <class Record>
asio::awaitable<void> forward_records(AppHandle app, BroadcastReceiver<Record> rx) {
  tarvo::async::Clock::time_point not_before{};
  for (;;) {
    co_await rx.ready();
    if (tarvo::async::Clock::now() < not_before) co_await tarvo::async::sleep_until(not_before);
    auto batch = rx.try_recv_many(tarvo::quelta::kEventBatchRecords);
    if (!batch) {
      if (batch.error().is_closed()) co_return;
      continue;  // lagged: nothing is emitted for the lost records
    }
    const std::size_t taken = batch->size();
    std::vector<QueuedEvent> events;
    events.reserve(taken);
    for (const Record& record : *batch) {
      events.push_back(QueuedEvent{std::string(tarvo::quelta::event_name(record)),
                                   tarvo::quelta::event_payload_json(record)});
    }
    auto emitted = co_await app.emit_many(std::move(events));
    (void)emitted;  // a refused emit is dropped; the next records go as usual
    not_before = tarvo::async::deadline_after(tarvo::quelta::pause_after_batch(taken));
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
