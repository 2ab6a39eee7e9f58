#include "tarvo/quelta/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tarvo/async/interval.hpp"

namespace tarvo::quelta {

using tarvo::async::Clock;

std::vector<DataEvent> tick_devices(DeviceMap& devices, std::uint64_t elapsed_ms,
                                    std::unordered_map<std::string, std::uint64_t>& seen) {
  std::vector<DataEvent> events;
  std::shared_lock map_lock(devices.mutex);
  for (auto& [id, entry] : devices.entries) {
    std::uint64_t counter = 0;
    {
      std::lock_guard points_lock(entry.points->mutex);
      auto store = entry.store->lock_exclusive();
      simulate_tick(entry.points->states, elapsed_ms, *store);
      counter = store->change_counter;
    }
    auto [it, inserted] = seen.try_emplace(id, counter);
    if (inserted || it->second != counter) {
      it->second = counter;
      events.push_back(DataEvent{id, {entry.unit_id}});
    }
  }
  return events;
}

namespace {

// Where every runtime's schedule of ticks starts: on a grid of the steady
// clock whose step is the interval itself up to 100 ms, else the largest
// whole number of milliseconds up to 100 that divides it. With a runtime
// per device, each device's ticks would otherwise fall due at instants of
// their own, each a wake-up of the worker, and on a virtual machine a
// wake-up of a sleeping thread costs more than the ticks it serves. On that
// grid the ticks of all devices with one interval fall due at the same
// instants: the worker wakes once for all of them, and each tick still
// comes at its own instant, start + k x interval. The schedule starts at
// the grid instant at or before the loop begins, so that its first tick,
// already due, comes at once; the second then comes less than one interval
// after it.
Clock::duration tick_grid_step(std::uint64_t interval_ms) {
  constexpr std::uint64_t kMostMs = 100;
  if (interval_ms <= kMostMs) return tarvo::async::duration_from_ms(interval_ms);
  std::uint64_t step = kMostMs;
  while (interval_ms % step != 0) --step;
  return std::chrono::milliseconds(step);
}

}  // namespace

asio::awaitable<void> run_tick_loop(std::uint64_t interval_ms, std::shared_ptr<DeviceMap> devices,
                                    tarvo::async::BroadcastSender<DataEvent> data_tx,
                                    tarvo::async::CancellationToken token) {
  // The simulated time counts from when the loop begins; the schedule from
  // the grid instant before it.
  const Clock::time_point start = Clock::now();
  const Clock::duration step = tick_grid_step(interval_ms);
  Clock::time_point first = tarvo::async::Interval::grid_instant(start, step);
  if (first > start) first -= step;
  tarvo::async::Interval ticker(tarvo::async::duration_from_ms(interval_ms), first);
  std::unordered_map<std::string, std::uint64_t> seen;
  for (;;) {
    auto due = co_await ticker.tick(token);
    if (!due) co_return;
    const Clock::time_point now = Clock::now();
    const std::uint64_t elapsed =
        now < start
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    std::vector<DataEvent> events = tick_devices(*devices, elapsed, seen);
    // Every lock is released by now: a send wakes receivers.
    for (DataEvent& e : events) data_tx.send(std::move(e));
  }
}

std::optional<std::string> FrameRateLimit::admit(Clock::time_point now,
                                                 std::optional<std::string> error) {
  if (now - window_start_ >= kFrameWindow) {
    window_start_ = now;
    count_ = 0;
  } else if (count_ >= kFramesPerWindow) {
    ++dropped_;
    return std::nullopt;
  }
  std::string text = error ? std::move(*error) : std::string("undecodable frame");
  if (count_ == 0 && dropped_ > 0) {
    text = fmt::format("{} [dropped {}]", text, dropped_);
    dropped_ = 0;
  }
  ++count_;
  return text;
}

asio::awaitable<void> forward_frames(
    std::string device_id, tarvo::async::BroadcastReceiver<tarvo::modbus::TrafficRecord> traffic,
    tarvo::async::BroadcastSender<FrameEvent> frame_tx, tarvo::async::CancellationToken token) {
  FrameRateLimit limit(Clock::now());
  for (;;) {
    // Whatever is queued, in one go: a burst of rejected frames wakes the
    // forwarder once.
    auto got = co_await tarvo::async::until_cancelled(
        token, traffic.recv_many(tarvo::modbus::kTrafficChannelCapacity));
    if (!got) co_return;
    if (!*got) {
      if (got->error().is_closed()) co_return;
      continue;  // lagged: the missed records are skipped uncounted
    }
    for (tarvo::modbus::TrafficRecord& record : **got) {
      auto text = limit.admit(Clock::now(), std::move(record.error));
      if (!text) continue;
      frame_tx.send_with([&](FrameEvent& event) {
        event.device_id.assign(device_id);
        event.direction = FrameDirection::Recv;
        event.raw.assign(record.raw.begin(), record.raw.end());
        event.frame = FrameEvent::Undecodable{std::move(*text)};
      });
    }
  }
}

asio::awaitable<void> forward_client_counts(tarvo::async::WatchReceiver<std::uint32_t> counts,
                                            std::string device_id,
                                            std::shared_ptr<std::atomic<std::uint32_t>> clients,
                                            tarvo::async::BroadcastSender<ClientsEvent> clients_tx,
                                            tarvo::async::CancellationToken token) {
  for (;;) {
    auto changed = co_await tarvo::async::until_cancelled(token, counts.changed());
    if (!changed) co_return;
    if (!*changed) {
      // The server ended and took its connections with it; a count left
      // standing would report clients that are gone.
      clients->store(0);
      clients_tx.send(ClientsEvent{device_id, 0});
      co_return;
    }
    const std::uint32_t value = counts.borrow_and_update();
    clients->store(value);
    clients_tx.send(ClientsEvent{device_id, value});
  }
}

}  // namespace tarvo::quelta
