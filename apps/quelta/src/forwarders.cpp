#include "quelta/app/forwarders.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "tarvo/async/task.hpp"
#include "tarvo/quelta/event_batches.hpp"
#include "tarvo/quelta/event_json.hpp"
#include "tarvo/quelta/runtime.hpp"

// The way of one record to the page, in one loop (forward) for all devices:
// 1. A runtime's task sends it on its channel, which lists the key of the
//    receiver in `ready_`, from the sending thread, once for each arming.
// 2. The loop wakes for the listed keys, no sooner than a pause after its
//    last batch (the emptier, the longer), so that what comes meanwhile
//    joins the next batch.
// 3. Under the lock it takes what the listed receivers hold, up to a batch
//    each, and arms them again (take_round). A device's state records come
//    first. Its "stopped", sent once all its runtime's tasks ended, waits
//    among them (those after it behind it) until the device's other
//    receivers, stale now, hold nothing and have gone: it joins the batch
//    after the last of their records (queue_state).
// 4. It emits the batch, waiting for room in the bounded queue towards the
//    page: a slow page holds up the loop, never a device, and each channel
//    keeps its newest records meanwhile. A channel half full makes the page
//    hurry (hurry). A stop takes the state records itself (retire_stopped):
//    the loop may be waiting for the page.

namespace quelta::app {

using tarvo::async::BroadcastReceiver;
using tarvo::async::ReadySet;
using tarvo::quelta::kEventBatchRecords;
using tarvo::shell::QueuedEvent;

namespace {

// A receiver's key in the ready sets: its device's key (1, 2, ...) and its
// stream. Key 0 wakes the loop for the state records that a stop took.
enum Stream : std::uint64_t { kState, kFrames, kData, kClients };
constexpr std::uint64_t kWake = 0;
constexpr std::uint64_t key_of(std::uint64_t device, Stream stream) { return device << 2 | stream; }

template <class Record>
QueuedEvent event_of(const Record& record) {
  return QueuedEvent{std::string(tarvo::quelta::event_name(record)),
                     tarvo::quelta::event_payload_json(record)};
}

// Whether a receiver of a device (a Source) will list its key in the loop's
// set once it has something, and in the hurry's once its channel is half
// full; each is cleared when the key comes out of its set.
struct Arming {
  bool ready = false;
  bool half_full = false;
};

template <class Record>
struct Source : Arming {
  BroadcastReceiver<Record> rx;

  std::size_t held() const { return rx.valid() ? rx.held() : 0; }

  // `half`: the records of half its channel (0: no notice).
  void arm(std::uint64_t key, const ReadySet& loop, const ReadySet& hurry, std::size_t half) {
    if (!rx.valid()) return;
    if (!ready) rx.notify_when_ready(loop, key);
    if (half > 0 && !half_full) rx.notify_when_holding(hurry, key, half);
    ready = true;
    half_full = half_full || half > 0;
  }

  // What it holds, up to a batch, each record to `use`; false when there was
  // nothing. It goes once its channel has closed and it took everything.
  template <class Use>
  bool take(Use&& use) {
    if (!rx.valid()) return false;
    auto records = rx.try_recv_many(kEventBatchRecords);
    // Lagged: nothing is emitted for the lost records, the rest follows.
    if (!records && records.error().is_lagged()) records = rx.try_recv_many(kEventBatchRecords);
    if (!records && records.error().is_closed()) rx = {};
    if (!records) return false;
    for (const Record& record : *records) use(record);
    return true;
  }
};

// A state record taken and not yet queued, and whose it is.
struct StateRecord {
  QueuedEvent event;
  std::uint64_t device = 0;
  bool stops = false;
};

// One device's four receivers, as its start handed them over.
struct Device {
  Source<tarvo::quelta::StateEvent> state;
  Source<tarvo::quelta::FrameEvent> frames;
  Source<tarvo::quelta::DataEvent> data;
  Source<tarvo::quelta::ClientsEvent> clients;
  // Its "stopped" was taken: nothing more comes, what its other receivers
  // still hold is stale, and each of them goes once it holds nothing.
  bool stopped = false;

  std::size_t receivers() const {
    return std::size_t{state.rx.valid()} + frames.rx.valid() + data.rx.valid() + clients.rx.valid();
  }
  // Stopped, and a receiver other than the state's is still there.
  bool stale() const { return stopped && receivers() > std::size_t{state.rx.valid()}; }
  std::size_t held() const { return state.held() + frames.held() + data.held() + clients.held(); }

  // How the receiver of `stream` is armed, while it is held.
  Arming* arming(Stream stream) {
    const auto of = [](auto& s) -> Arming* { return s.rx.valid() ? &s : nullptr; };
    Arming* const armings[] = {of(state), of(frames), of(data), of(clients)};
    return armings[stream];
  }

  void arm(std::uint64_t key, const ReadySet& loop, const ReadySet& hurry) {
    using namespace tarvo::quelta;
    // A stale channel gets nothing more that could fill it.
    const auto half = [this](std::size_t capacity) { return stopped ? 0 : capacity / 2; };
    state.arm(key_of(key, kState), loop, hurry, 0);
    frames.arm(key_of(key, kFrames), loop, hurry, half(kFrameChannelCapacity));
    data.arm(key_of(key, kData), loop, hurry, half(kDataChannelCapacity));
    clients.arm(key_of(key, kClients), loop, hurry, half(kClientsChannelCapacity));
  }

  // Everything the state receiver holds joins `waiting`; true when the
  // device's first "stopped" came now. `gone` counts a receiver that went.
  bool take_state(std::uint64_t key, std::deque<StateRecord>& waiting, std::size_t& gone) {
    const bool was_stopped = stopped;
    const bool had = state.rx.valid();
    const auto join = [&](const tarvo::quelta::StateEvent& record) {
      const bool stops = record.kind == tarvo::quelta::StateKind::Stopped;
      stopped = stopped || stops;
      waiting.push_back(StateRecord{event_of(record), key, stops});
    };
    while (state.take(join)) continue;
    gone += had && !state.rx.valid();
    return stopped && !was_stopped;
  }

  // What its frame, data and client receivers whose keys came hold, up to a
  // batch each; a stale one left with nothing goes.
  void take_streams(std::vector<QueuedEvent>& batch, std::size_t& gone) {
    const auto take = [&](auto& s) {
      if (s.ready || !s.rx.valid()) return;  // its notice is still to come, or it went
      s.take([&](const auto& record) { batch.push_back(event_of(record)); });
      if (stopped && s.held() == 0) s.rx = {};
      gone += !s.rx.valid();
    };
    take(frames);
    take(data);
    take(clients);
  }
};

using DeviceMap = std::unordered_map<std::uint64_t, Device>;

// The stopped devices' receivers of `stream` keep at most kStaleRecordsKept
// records together, shared among those that hold any: each keeps its
// newest, as many as it holds up to an even share of what those that hold
// less leave. The older ones go as a lagging receiver loses them, and a
// receiver left with nothing goes.
template <class Record>
void share_stale_bound(DeviceMap& devices, Source<Record> Device::*stream, std::size_t& gone) {
  std::vector<std::pair<std::size_t, BroadcastReceiver<Record>*>> stale;
  for (auto& [key, d] : devices) {
    BroadcastReceiver<Record>& rx = (d.*stream).rx;
    if (d.stopped && rx.valid()) stale.emplace_back(rx.held(), &rx);
  }
  std::stable_sort(stale.begin(), stale.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t left = EventForwarders::kStaleRecordsKept;
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const std::size_t keep = std::min(stale[i].first, left / (stale.size() - i));
    stale[i].second->skip_to_newest(keep);
    left -= keep;
    gone += keep == 0;
    if (keep == 0) *stale[i].second = {};
  }
}

void share_stale_bound(DeviceMap& devices, std::size_t& gone) {
  share_stale_bound(devices, &Device::frames, gone);
  share_stale_bound(devices, &Device::data, gone);
  share_stale_bound(devices, &Device::clients, gone);
}

}  // namespace

struct EventForwarders::Devices {
  DeviceMap by_key;
  std::uint64_t last_key = 0;
  // The state records taken, in order, not yet queued.
  std::deque<StateRecord> waiting;
  // The receivers that went while what was taken of them waits to be
  // queued: they count as held until no state record waits any longer,
  // theirs among the first (Device's `gone`).
  std::size_t leaving = 0;

  // How the receiver of `key` is armed, while it is held.
  Arming* arming(std::uint64_t key) {
    auto it = by_key.find(key >> 2);  // none for kWake: device keys start at 1
    return it == by_key.end() ? nullptr : it->second.arming(static_cast<Stream>(key & 3));
  }

  // Takes the state records of the devices of `keys` (whose keys came,
  // unless `all`), in the order the devices started, and shares the stale
  // bound again once one of them stopped.
  void take_states(std::vector<std::uint64_t>& keys, bool all) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    bool stopped = false;
    for (const std::uint64_t key : keys) {
      Device& d = by_key.at(key);
      if (all || !d.state.ready) stopped = d.take_state(key, waiting, leaving) || stopped;
    }
    if (stopped) share_stale_bound(by_key, leaving);
  }

  // The state records that may go now, up to the first "stopped" of a
  // device whose other receivers are still there; gives how many.
  std::size_t queue_state(std::vector<QueuedEvent>& batch) {
    std::size_t queued = 0;
    for (; !waiting.empty(); waiting.pop_front(), ++queued) {
      StateRecord& next = waiting.front();
      if (next.stops) {
        auto it = by_key.find(next.device);
        if (it != by_key.end() && it->second.stale()) break;
      }
      batch.push_back(std::move(next.event));
    }
    return queued;
  }
};

EventForwarders::EventForwarders(tarvo::shell::AppHandle app)
    : app_(std::move(app)), devices_(std::make_unique<Devices>()) {}

EventForwarders::~EventForwarders() = default;

std::shared_ptr<EventForwarders> EventForwarders::start(tarvo::async::Runtime& rt,
                                                        tarvo::async::WorkerId worker,
                                                        tarvo::shell::AppHandle app) {
  std::shared_ptr<EventForwarders> forwarders(new EventForwarders(std::move(app)));
  tarvo::async::spawn(rt, worker, forward(forwarders)).detach();
  tarvo::async::spawn(rt, worker, hurry(forwarders)).detach();
  return forwarders;
}

asio::awaitable<void> EventForwarders::forward(std::shared_ptr<EventForwarders> self) {
  std::vector<std::uint64_t> keys;
  tarvo::async::Clock::time_point not_before{};
  for (;;) {
    co_await self->ready_.wait();
    if (tarvo::async::Clock::now() < not_before) co_await tarvo::async::sleep_until(not_before);
    self->ready_.take(keys);
    std::vector<QueuedEvent> batch;
    tarvo::async::CancellationToken dropped;
    {
      std::lock_guard lock(self->mutex_);
      batch = self->take_round(keys);
      dropped = self->dropped_;
    }
    if (!batch.empty()) {
      const std::size_t taken = batch.size();
      // A refused emit is dropped; the next records go as usual.
      (void)co_await tarvo::async::until_cancelled(dropped, self->app_.emit_many(std::move(batch)));
      not_before = tarvo::async::deadline_after(tarvo::quelta::pause_after_batch(taken));
    }
    {
      std::lock_guard lock(self->mutex_);
      self->in_flight_ = 0;
      self->in_flight_state_ = 0;
      if (self->devices_->waiting.empty()) self->devices_->leaving = 0;
    }
    self->progress_.send(0);
  }
}

// A channel came to hold half of what it can while the loop waits for the
// page: the page is asked to hurry. The loop arms that notice again once it
// has taken from the channel.
asio::awaitable<void> EventForwarders::hurry(std::shared_ptr<EventForwarders> self) {
  std::vector<std::uint64_t> keys;
  for (;;) {
    co_await self->pressure_.wait();
    self->pressure_.take(keys);
    {
      std::lock_guard lock(self->mutex_);
      for (const std::uint64_t key : keys) {
        if (Arming* arming = self->devices_->arming(key)) arming->half_full = false;
      }
    }
    self->app_.hurry();
  }
}

std::vector<QueuedEvent> EventForwarders::take_round(const std::vector<std::uint64_t>& keys) {
  std::vector<std::uint64_t> listed;
  for (const std::uint64_t key : keys) {
    Arming* arming = devices_->arming(key);
    if (arming == nullptr) continue;  // kWake, or the last notice of a receiver that went
    arming->ready = false;
    listed.push_back(key >> 2);
  }
  devices_->take_states(listed, false);
  std::vector<QueuedEvent> batch;
  in_flight_state_ += devices_->queue_state(batch);
  for (const std::uint64_t key : listed) {
    auto it = devices_->by_key.find(key);
    it->second.take_streams(batch, devices_->leaving);
    it->second.arm(key, ready_, pressure_);
    if (it->second.receivers() == 0) devices_->by_key.erase(it);
  }
  in_flight_state_ += devices_->queue_state(batch);
  in_flight_ = batch.size();
  return batch;
}

void EventForwarders::add(DeviceReceivers receivers) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = ++devices_->last_key;
  Device& d = devices_->by_key[key];
  d.state.rx = std::move(receivers.state);
  d.frames.rx = std::move(receivers.frames);
  d.data.rx = std::move(receivers.data);
  d.clients.rx = std::move(receivers.clients);
  d.arm(key, ready_, pressure_);
}

void EventForwarders::retire_stopped() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    DeviceMap& devices = devices_->by_key;
    const std::size_t waiting = devices_->waiting.size();
    const std::size_t leaving = devices_->leaving;
    std::vector<std::uint64_t> keys;
    for (const auto& entry : devices) keys.push_back(entry.first);
    devices_->take_states(keys, true);
    std::erase_if(devices, [](const auto& entry) { return entry.second.receivers() == 0; });
    wake = devices_->leaving > leaving || devices_->waiting.size() > waiting;
  }
  // The loop queues what was taken after the batch that it may still wait
  // with, and then counts the receivers that went as gone.
  if (wake) ready_.notify(kWake);
  progress_.send(0);
}

std::size_t EventForwarders::receivers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = devices_->leaving;
  for (const auto& [key, d] : devices_->by_key) count += d.receivers();
  return count;
}

std::size_t EventForwarders::held_records() const {
  std::lock_guard lock(mutex_);
  std::size_t held = devices_->waiting.size() + in_flight_;
  for (const auto& [key, d] : devices_->by_key) held += d.held();
  return held;
}

bool EventForwarders::drained(Drained what) const {
  std::lock_guard lock(mutex_);
  // Every "stopped" is queued after everything taken of its device.
  const bool stopped = devices_->waiting.empty() && in_flight_state_ == 0;
  if (what == Drained::Stopped) return stopped;
  return stopped && in_flight_ == 0 && devices_->by_key.empty();
}

asio::awaitable<bool> EventForwarders::wait_until(Drained what,
                                                  tarvo::async::Clock::time_point deadline) const {
  tarvo::async::WatchReceiver<int> progress = progress_.subscribe();
  while (!drained(what)) {
    auto changed = co_await tarvo::async::until_deadline(deadline, progress.changed());
    if (!changed) co_return drained(what);
  }
  co_return true;
}

void EventForwarders::drop_all() {
  auto gone = std::make_unique<Devices>();
  {
    std::lock_guard lock(mutex_);
    // Keys go on from the last one: a notice of a dropped receiver may come.
    gone->last_key = devices_->last_key;
    gone.swap(devices_);
    dropped_.cancel();
    dropped_ = tarvo::async::CancellationToken();
  }  // the receivers and their records go after the lock
  progress_.send(0);
}

}  // namespace quelta::app
