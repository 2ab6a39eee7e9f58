#include "quelta/app/forwarders.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/ready_set.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/quelta/event_batches.hpp"
#include "tarvo/quelta/event_json.hpp"

namespace quelta::app {

using tarvo::async::BroadcastReceiver;
using tarvo::async::CancellationToken;
using tarvo::shell::AppHandle;
using tarvo::shell::QueuedEvent;

// The forwarder of one stream.
//
// Everything a ready receiver holds is taken at once, and what all of them
// held goes to the page as one batch, each receiver's records in order. The
// next batch comes no sooner than a little pause after it (the emptier the
// batch, the longer), so that the workers that send the records do not wake
// this task for every record; records that come later than that are taken
// as they come, without a timer's wake-up of their own.
//
// The emit waits for room in the bounded queue towards the page: a slow page
// holds this loop up, never a device. Meanwhile each channel keeps only its
// newest records and its receiver, having fallen behind, is told so once and
// goes on with the oldest record still held. So a slow page sees a gap
// instead of memory growing without bound.
template <class Record>
class StreamForwarder {
 public:
  void add(BroadcastReceiver<Record> rx) {
    std::lock_guard lock(mutex_);
    const std::uint64_t key = ++last_key_;
    rx.notify_when_ready(ready_, key);
    receivers_.emplace(key, std::move(rx));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return receivers_.size();
  }

  void drop_all() {
    std::unordered_map<std::uint64_t, BroadcastReceiver<Record>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(receivers_);
    dropped_.cancel();
    dropped_ = CancellationToken();
  }  // the receivers go after the lock: each takes its channel's

  asio::awaitable<void> run(AppHandle app) {
    std::vector<std::uint64_t> keys;
    tarvo::async::Clock::time_point not_before{};
    for (;;) {
      co_await ready_.wait();
      if (tarvo::async::Clock::now() < not_before) co_await tarvo::async::sleep_until(not_before);
      ready_.take(keys);
      std::vector<QueuedEvent> events;
      CancellationToken dropped;
      {
        std::lock_guard lock(mutex_);
        dropped = dropped_;
        for (const std::uint64_t key : keys) {
          auto it = receivers_.find(key);
          // Dropped, or the last notice of a receiver that went.
          if (it == receivers_.end()) continue;
          if (!take_from(it->second, events)) {
            // A take finds the close only once the records are gone, so the
            // last of them went out with an earlier batch, queued before this
            // round began: a receiver leaves only once everything it held is
            // queued, which the drain of a replacement counts on.
            receivers_.erase(it);
            continue;
          }
          it->second.notify_when_ready(ready_, key);
        }
      }
      if (events.empty()) continue;
      const std::size_t taken = events.size();
      // A refused emit is dropped; the next records go as usual.
      (void)co_await tarvo::async::until_cancelled(dropped, app.emit_many(std::move(events)));
      not_before = tarvo::async::deadline_after(tarvo::quelta::pause_after_batch(taken));
    }
  }

 private:
  // What `rx` holds, up to a batch, appended to `events`; false once its
  // channel has closed and it took everything.
  static bool take_from(BroadcastReceiver<Record>& rx, std::vector<QueuedEvent>& events) {
    for (;;) {
      auto batch = rx.try_recv_many(tarvo::quelta::kEventBatchRecords);
      if (!batch) {
        // Lagged: nothing is emitted for the lost records, the rest follows.
        if (batch.error().is_lagged()) continue;
        return !batch.error().is_closed();
      }
      for (const Record& record : *batch) {
        events.push_back(QueuedEvent{std::string(tarvo::quelta::event_name(record)),
                                     tarvo::quelta::event_payload_json(record)});
      }
      return true;
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, BroadcastReceiver<Record>> receivers_;  // under mutex_
  std::uint64_t last_key_ = 0;                                              // under mutex_
  // Cancelled by drop_all(): the batch on its way from the dropped receivers
  // is not queued. Under mutex_.
  CancellationToken dropped_;
  tarvo::async::ReadySet ready_;
};

namespace {

// A stream's loop, which holds its forwarder for as long as it runs.
template <class Record>
asio::awaitable<void> run_stream(std::shared_ptr<StreamForwarder<Record>> stream, AppHandle app) {
  co_await stream->run(std::move(app));
}

template <class Record>
std::shared_ptr<StreamForwarder<Record>> start_stream(tarvo::async::Runtime& rt,
                                                      tarvo::async::WorkerId worker,
                                                      const AppHandle& app) {
  auto stream = std::make_shared<StreamForwarder<Record>>();
  tarvo::async::spawn(rt, worker, run_stream(stream, app)).detach();
  return stream;
}

}  // namespace

std::shared_ptr<EventForwarders> EventForwarders::start(tarvo::async::Runtime& rt,
                                                        tarvo::async::WorkerId worker,
                                                        tarvo::shell::AppHandle app) {
  std::shared_ptr<EventForwarders> forwarders(new EventForwarders());
  forwarders->state_ = start_stream<tarvo::quelta::StateEvent>(rt, worker, app);
  forwarders->frames_ = start_stream<tarvo::quelta::FrameEvent>(rt, worker, app);
  forwarders->data_ = start_stream<tarvo::quelta::DataEvent>(rt, worker, app);
  forwarders->clients_ = start_stream<tarvo::quelta::ClientsEvent>(rt, worker, app);
  return forwarders;
}

void EventForwarders::add(DeviceReceivers receivers) {
  state_->add(std::move(receivers.state));
  frames_->add(std::move(receivers.frames));
  data_->add(std::move(receivers.data));
  clients_->add(std::move(receivers.clients));
}

std::size_t EventForwarders::receivers() const {
  return state_->size() + frames_->size() + data_->size() + clients_->size();
}

void EventForwarders::drop_all() {
  state_->drop_all();
  frames_->drop_all();
  data_->drop_all();
  clients_->drop_all();
}

}  // namespace quelta::app
