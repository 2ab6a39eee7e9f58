#include "quelta/app/forwarders.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/ready_set.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/quelta/event_batches.hpp"
#include "tarvo/quelta/event_json.hpp"
#include "tarvo/quelta/runtime.hpp"

namespace quelta::app {

using tarvo::async::BroadcastReceiver;
using tarvo::async::CancellationToken;
using tarvo::async::ReadySet;
using tarvo::shell::AppHandle;
using tarvo::shell::QueuedEvent;

namespace {

// Keys 1, 2, ... name the devices' receivers; this one wakes the state
// forwarder for a "stopped" record that may go now.
constexpr std::uint64_t kGateKey = 0;

// What a device's "stopped" record waits for: the frame, data and client
// streams have each let go of that device's receiver and queued for the page
// what they took from it.
class StopGate {
 public:
  explicit StopGate(ReadySet wake) : wake_(std::move(wake)) {}
  // One of the three streams is done with the device; from any thread.
  void stream_done() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_.notify(kGateKey);
  }
  bool open() const { return left_.load(std::memory_order_acquire) <= 0; }

 private:
  std::atomic<int> left_{3};
  ReadySet wake_;
};

using Gates = std::vector<std::shared_ptr<StopGate>>;

// Call with no forwarder's lock held: the last one wakes the state forwarder.
void pass(Gates& gates) {
  for (const auto& gate : gates) gate->stream_done();
  gates.clear();
}

}  // namespace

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
// instead of memory growing without bound. A channel that comes to hold half
// of what it can while the page is slow makes the page hurry (AppHandle::hurry).
//
// The state stream passes its records through `pending_`: a "stopped" record
// waits there for its device's gate, and the records after it wait behind it.
template <class Record>
class StreamForwarder {
  static constexpr bool kState = std::is_same_v<Record, tarvo::quelta::StateEvent>;

 public:
  // `pressure_level`: the records a channel holds that make the page hurry
  // (0: never).
  StreamForwarder(std::shared_ptr<tarvo::async::WatchSender<int>> progress,
                  std::size_t pressure_level)
      : progress_(std::move(progress)), pressure_level_(pressure_level) {}

  // State stream only: what retires a device's receivers in the other three.
  std::function<void(std::uint64_t, const std::shared_ptr<StopGate>&)> retire_others;

  void add(std::uint64_t key, BroadcastReceiver<Record> rx) {
    std::lock_guard lock(mutex_);
    Entry& entry = receivers_[key];
    entry.rx = std::move(rx);
    entry.rx.notify_when_ready(ready_, key);
    arm_pressure(key, entry);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return receivers_.size();
  }

  std::size_t held_records() const {
    std::lock_guard lock(mutex_);
    std::size_t held = pending_.size() + in_flight_events_;
    for (const auto& [key, entry] : receivers_) held += entry.rx.held();
    return held;
  }

  // Frame, data and client streams: no retired receiver is left, and what
  // was taken of them is queued. State stream: every record taken is queued.
  bool settled() const {
    std::lock_guard lock(mutex_);
    if constexpr (kState) return pending_.empty() && in_flight_events_ == 0;
    return retired_.empty() && queued_gates_.empty();
  }

  void drop_all() {
    std::unordered_map<std::uint64_t, Entry> gone;
    std::deque<Pending> dropped_records;
    {
      std::lock_guard lock(mutex_);
      gone.swap(receivers_);
      dropped_records.swap(pending_);
      retired_.clear();
      queued_gates_.clear();
      dropped_.cancel();
      dropped_ = CancellationToken();
    }  // the receivers go after the lock: each takes its channel's
    progress_->send(0);
  }

  // Frame, data and client streams: the device of `key` stopped. Its
  // receiver keeps at most the newest records the bound on all retired
  // receivers allows, and goes once it holds nothing; `gate` is passed once
  // what this stream took of the device is queued. From any thread, with no
  // lock of this stream held.
  void retire(std::uint64_t key, const std::shared_ptr<StopGate>& gate) {
    Gates passed;
    std::vector<BroadcastReceiver<Record>> gone;
    {
      std::lock_guard lock(mutex_);
      auto it = receivers_.find(key);
      if (it == receivers_.end()) {
        // Gone already: its channel closed and it was drained.
        Gates one{gate};
        settle(key, one, passed);
      } else {
        Entry& entry = it->second;
        entry.gates.push_back(gate);
        if (!entry.retired) {
          entry.retired = true;
          retired_.push_back(key);
        }
        keep_stale_within_bound(passed, gone);
      }
    }
    pass(passed);
    if (!gone.empty()) {
      gone.clear();
      progress_->send(0);
    }
  }

  // State stream: takes everything its receivers hold, retiring the devices
  // that stopped. From any thread.
  void take_all_state() {
    static_assert(kState);
    bool any = false;
    {
      std::lock_guard lock(mutex_);
      for (auto& [key, entry] : receivers_) {
        if (entry.closed) continue;
        const std::size_t before = pending_.size();
        entry.closed = !take_state(key, entry);
        any = any || entry.closed || pending_.size() > before;
      }
    }
    // The loop queues what was taken, and lets go of the closed receivers
    // once it has.
    if (any) ready_.notify(kGateKey);
  }

  asio::awaitable<void> run(AppHandle app) {
    std::vector<std::uint64_t> keys;
    tarvo::async::Clock::time_point not_before{};
    for (;;) {
      co_await ready_.wait();
      if (tarvo::async::Clock::now() < not_before) co_await tarvo::async::sleep_until(not_before);
      ready_.take(keys);
      std::vector<QueuedEvent> events;
      CancellationToken dropped;
      Gates passed;
      std::vector<BroadcastReceiver<Record>> gone;
      {
        std::lock_guard lock(mutex_);
        dropped = dropped_;
        if constexpr (kState) {
          take_state_round(keys, events, gone);
        } else {
          take_round(keys, events, passed, gone);
        }
        in_flight_events_ = events.size();
      }
      pass(passed);
      bool moved = !gone.empty();
      gone.clear();
      if (!events.empty()) {
        const std::size_t taken = events.size();
        // A refused emit is dropped; the next records go as usual.
        (void)co_await tarvo::async::until_cancelled(dropped, app.emit_many(std::move(events)));
        not_before = tarvo::async::deadline_after(tarvo::quelta::pause_after_batch(taken));
        moved = moved || kState;
      }
      Gates queued;
      {
        std::lock_guard lock(mutex_);
        in_flight_events_ = 0;
        in_flight_.clear();
        queued.swap(queued_gates_);
        if constexpr (kState) let_go_of_closed(gone);
      }
      moved = moved || !gone.empty();
      gone.clear();
      moved = moved || !queued.empty();
      pass(queued);
      if (moved) progress_->send(0);
    }
  }

  // Frame, data and client streams: a channel came to hold half of what it
  // can, so the page is asked to hurry; that channel's notice is armed again
  // once the forwarder has taken from it.
  asio::awaitable<void> watch_pressure(AppHandle app) {
    std::vector<std::uint64_t> keys;
    for (;;) {
      co_await pressure_.wait();
      pressure_.take(keys);
      {
        std::lock_guard lock(mutex_);
        for (const std::uint64_t key : keys) {
          if (auto it = receivers_.find(key); it != receivers_.end())
            it->second.level_armed = false;
        }
      }
      app.hurry();
    }
  }

 private:
  struct Entry {
    BroadcastReceiver<Record> rx;
    // Its device stopped: nothing more comes, and what is left is stale.
    bool retired = false;
    bool level_armed = false;
    // Passed once the receiver is gone and what was taken of it is queued.
    Gates gates;
    // State stream: its channel closed and it took everything; it goes once
    // none of its records is pending any more, and the last of them queued.
    bool closed = false;
    std::size_t pending = 0;
  };
  struct Pending {
    QueuedEvent event;
    std::uint64_t key = 0;
    // Set on a "stopped" record: it goes once this is open.
    std::shared_ptr<StopGate> gate;
  };

  // Under mutex_.
  void arm_pressure(std::uint64_t key, Entry& entry) {
    if (pressure_level_ == 0 || entry.level_armed) return;
    entry.rx.notify_when_holding(pressure_, key, pressure_level_);
    entry.level_armed = true;
  }

  // Under mutex_: whether the batch in flight carries records of `key`.
  bool in_flight_of(std::uint64_t key) const {
    return std::find(in_flight_.begin(), in_flight_.end(), key) != in_flight_.end();
  }

  // Under mutex_: `gates` of a receiver that went are passed now, or once
  // the batch in flight is queued when it carries records of the receiver.
  void settle(std::uint64_t key, Gates& gates, Gates& passed) {
    Gates& to = in_flight_of(key) ? queued_gates_ : passed;
    for (auto& gate : gates) to.push_back(std::move(gate));
    gates.clear();
  }

  // Under mutex_: the retired receivers keep kStaleRecordsKept records
  // together, the newest, of the kStaleDevicesKept devices that stopped
  // last; those left with nothing go.
  void keep_stale_within_bound(Gates& passed, std::vector<BroadcastReceiver<Record>>& gone) {
    std::size_t kept = 0;
    std::size_t devices = 0;
    for (auto r = retired_.rbegin(); r != retired_.rend(); ++r, ++devices) {
      BroadcastReceiver<Record>& rx = receivers_.at(*r).rx;
      rx.skip_to_newest(devices < EventForwarders::kStaleDevicesKept
                            ? EventForwarders::kStaleRecordsKept - kept
                            : 0);
      kept += rx.held();
    }
    for (auto r = retired_.begin(); r != retired_.end();) {
      auto it = receivers_.find(*r);
      if (it->second.rx.held() > 0) {
        ++r;
        continue;
      }
      settle(*r, it->second.gates, passed);
      gone.push_back(std::move(it->second.rx));
      receivers_.erase(it);
      r = retired_.erase(r);
    }
  }

  // Under mutex_: one round of a frame, data or client stream.
  void take_round(const std::vector<std::uint64_t>& keys, std::vector<QueuedEvent>& events,
                  Gates& passed, std::vector<BroadcastReceiver<Record>>& gone) {
    for (const std::uint64_t key : keys) {
      auto it = receivers_.find(key);
      // Dropped, or the last notice of a receiver that went.
      if (it == receivers_.end()) continue;
      Entry& entry = it->second;
      const std::size_t before = events.size();
      const bool open = take_from(entry.rx, events);
      if (events.size() > before) in_flight_.push_back(key);
      // A take finds the close only once the records are gone, so the last
      // of them went out with an earlier batch, queued before this round
      // began: a receiver leaves only once everything it held is queued,
      // which the drain of a replacement counts on. A retired one leaves as
      // soon as it holds nothing, its last records in this batch.
      if (!open || (entry.retired && entry.rx.held() == 0)) {
        settle(key, entry.gates, passed);
        if (entry.retired) retired_.erase(std::find(retired_.begin(), retired_.end(), key));
        gone.push_back(std::move(entry.rx));
        receivers_.erase(it);
        continue;
      }
      entry.rx.notify_when_ready(ready_, key);
      arm_pressure(key, entry);
    }
  }

  // Under mutex_: one round of the state stream; the records queued in
  // order, up to the first "stopped" whose device is still on its way.
  void take_state_round(const std::vector<std::uint64_t>& keys, std::vector<QueuedEvent>& events,
                        std::vector<BroadcastReceiver<Record>>& gone) {
    for (const std::uint64_t key : keys) {
      if (key == kGateKey) continue;
      auto it = receivers_.find(key);
      if (it == receivers_.end() || it->second.closed) continue;
      it->second.closed = !take_state(key, it->second);
      if (!it->second.closed) it->second.rx.notify_when_ready(ready_, key);
    }
    while (!pending_.empty() && (!pending_.front().gate || pending_.front().gate->open())) {
      const std::uint64_t key = pending_.front().key;
      if (auto it = receivers_.find(key); it != receivers_.end()) --it->second.pending;
      if (!in_flight_of(key)) in_flight_.push_back(key);
      events.push_back(std::move(pending_.front().event));
      pending_.pop_front();
    }
    // Closed ones with nothing pending leave now; the others after the emit.
    let_go_of_closed(gone);
  }

  // Under mutex_, state stream: the closed receivers none of whose records
  // is pending; called once what was taken from the pending ones is queued,
  // or when they had none.
  void let_go_of_closed(std::vector<BroadcastReceiver<Record>>& gone) {
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      if (it->second.closed && it->second.pending == 0 && !in_flight_of(it->first)) {
        gone.push_back(std::move(it->second.rx));
        it = receivers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under mutex_: everything the entry's receiver holds into pending_; false
  // once its channel has closed and it took everything.
  bool take_state(std::uint64_t key, Entry& entry) {
    for (;;) {
      auto batch = entry.rx.try_recv_many(tarvo::quelta::kEventBatchRecords);
      if (!batch) {
        if (batch.error().is_lagged()) continue;
        return !batch.error().is_closed();
      }
      for (const Record& record : *batch) {
        Pending pending{QueuedEvent{std::string(tarvo::quelta::event_name(record)),
                                    tarvo::quelta::event_payload_json(record)},
                        key, nullptr};
        if (record.kind == tarvo::quelta::StateKind::Stopped) {
          pending.gate = std::make_shared<StopGate>(ready_);
          retire_others(key, pending.gate);
        }
        pending_.push_back(std::move(pending));
        ++entry.pending;
      }
    }
  }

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

  const std::shared_ptr<tarvo::async::WatchSender<int>> progress_;
  const std::size_t pressure_level_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> receivers_;  // under mutex_
  std::vector<std::uint64_t> retired_;  // under mutex_: the retired keys, oldest first
  // Under mutex_: the keys whose records the batch in flight carries, how
  // many records it carries, and the gates to pass once it is queued.
  std::vector<std::uint64_t> in_flight_;
  std::size_t in_flight_events_ = 0;
  Gates queued_gates_;
  std::deque<Pending> pending_;  // under mutex_; state stream only
  // Cancelled by drop_all(): the batch on its way from the dropped receivers
  // is not queued. Under mutex_.
  CancellationToken dropped_;
  ReadySet ready_;
  ReadySet pressure_;
};

namespace {

// A stream's loops, which hold its forwarder for as long as they run.
template <class Record>
asio::awaitable<void> run_stream(std::shared_ptr<StreamForwarder<Record>> stream, AppHandle app) {
  co_await stream->run(std::move(app));
}

template <class Record>
asio::awaitable<void> watch_stream_pressure(std::shared_ptr<StreamForwarder<Record>> stream,
                                            AppHandle app) {
  co_await stream->watch_pressure(std::move(app));
}

// A stream whose channels hold `capacity` records: the page hurries once one
// of them holds half of that.
template <class Record>
std::shared_ptr<StreamForwarder<Record>> start_stream(
    tarvo::async::Runtime& rt, tarvo::async::WorkerId worker, const AppHandle& app,
    std::shared_ptr<tarvo::async::WatchSender<int>> progress, std::size_t capacity) {
  auto stream = std::make_shared<StreamForwarder<Record>>(std::move(progress), capacity / 2);
  tarvo::async::spawn(rt, worker, run_stream(stream, app)).detach();
  if (capacity > 0) tarvo::async::spawn(rt, worker, watch_stream_pressure(stream, app)).detach();
  return stream;
}

}  // namespace

std::shared_ptr<EventForwarders> EventForwarders::start(tarvo::async::Runtime& rt,
                                                        tarvo::async::WorkerId worker,
                                                        tarvo::shell::AppHandle app) {
  using namespace tarvo::quelta;
  std::shared_ptr<EventForwarders> forwarders(new EventForwarders());
  forwarders->progress_ = std::make_shared<tarvo::async::WatchSender<int>>(
      std::move(tarvo::async::Watch<int>::create(0).first));
  const auto& p = forwarders->progress_;
  forwarders->state_ = start_stream<StateEvent>(rt, worker, app, p, 0);
  forwarders->frames_ = start_stream<FrameEvent>(rt, worker, app, p, kFrameChannelCapacity);
  forwarders->data_ = start_stream<DataEvent>(rt, worker, app, p, kDataChannelCapacity);
  forwarders->clients_ = start_stream<ClientsEvent>(rt, worker, app, p, kClientsChannelCapacity);
  forwarders->state_->retire_others =
      [frames = forwarders->frames_, data = forwarders->data_, clients = forwarders->clients_](
          std::uint64_t key, const std::shared_ptr<StopGate>& gate) {
        frames->retire(key, gate);
        data->retire(key, gate);
        clients->retire(key, gate);
      };
  return forwarders;
}

void EventForwarders::add(DeviceReceivers receivers) {
  const std::uint64_t key = last_key_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The other streams first: a "stopped" record the state stream takes at
  // once finds them there.
  frames_->add(key, std::move(receivers.frames));
  data_->add(key, std::move(receivers.data));
  clients_->add(key, std::move(receivers.clients));
  state_->add(key, std::move(receivers.state));
}

void EventForwarders::retire_stopped() { state_->take_all_state(); }

std::size_t EventForwarders::receivers() const {
  return state_->size() + frames_->size() + data_->size() + clients_->size();
}

std::size_t EventForwarders::held_records() const {
  return state_->held_records() + frames_->held_records() + data_->held_records() +
         clients_->held_records();
}

bool EventForwarders::drained(Drained what) const {
  const bool stopped =
      frames_->settled() && data_->settled() && clients_->settled() && state_->settled();
  return what == Drained::Stopped ? stopped : stopped && receivers() == 0;
}

asio::awaitable<bool> EventForwarders::wait_until(Drained what,
                                                  tarvo::async::Clock::time_point deadline) const {
  tarvo::async::WatchReceiver<int> progress = progress_->subscribe();
  while (!drained(what)) {
    auto changed = co_await tarvo::async::until_deadline(deadline, progress.changed());
    if (!changed) co_return drained(what);
  }
  co_return true;
}

void EventForwarders::drop_all() {
  state_->drop_all();
  frames_->drop_all();
  data_->drop_all();
  clients_->drop_all();
}

}  // namespace quelta::app
