#pragma once
// The running form of a project: its devices while they run, the four
// broadcast channels on which the engine publishes what happens, and the
// locks that order start and stop.
//
// Lock order (never reversed):
//   lifecycle (async, held through a whole start or stop)
//     -> running.mutex (async, held only briefly)
//   devices->mutex (blocking; shared by the tick and the readers, exclusive
//   only while start or stop replace the entries)
//     -> DeviceEntry::points->mutex (blocking)
//       -> the device store's lock (blocking, exclusive for every request)
//   read_points / write_points take the map (shared), then the store's lock
//   (shared for a read, exclusive for a write), skipping the points lock.
// The stop of a device whose server ended on its own takes lifecycle, then
// running, as a stop does. No blocking lock is held across a co_await, and
// nothing is sent on a channel while any of them is held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/mutex.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/modbus/store.hpp"
#include "tarvo/quelta/area_values.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/quelta/generators.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/quelta/runtime_error.hpp"

namespace tarvo::quelta {

inline constexpr std::size_t kStateChannelCapacity = 256;
inline constexpr std::size_t kFrameChannelCapacity = 4096;
inline constexpr std::size_t kDataChannelCapacity = 1024;
inline constexpr std::size_t kClientsChannelCapacity = 256;

// The tick's state of a device's points, behind its blocking lock.
struct DevicePoints {
  std::mutex mutex;
  std::vector<PointState> states;  // in the order of the device's simulations
};

// One running device. Copies share everything.
struct DeviceEntry {
  std::shared_ptr<DevicePoints> points;
  // The same store the device's server uses (handle->store).
  std::shared_ptr<tarvo::modbus::GuardedStore> store;
  // The store with the device's custom windows, as handed to its server.
  std::shared_ptr<const tarvo::modbus::StoreHandle> handle;
  // Connected TCP clients, kept by the client-count forwarder; 0 for serial.
  std::shared_ptr<std::atomic<std::uint32_t>> clients;
  std::uint8_t unit_id = 0;  // 0 in the "any" mode
  bool any_unit = false;
};

// A fresh entry for a device: its point states, a seeded store of four
// areas of 10,000 points holding the values of elapsed time 0, the handle
// with a copy of the windows in the "custom" mode, 0 clients. The
// simulations must pass their rules; a failure is the rule they broke.
Result<DeviceEntry, SimulationError> make_device_entry(const SimulationDevice& device);

// The running devices by id; empty while the runtime is not started.
struct DeviceMap {
  using Entries = std::unordered_map<std::string, DeviceEntry>;
  mutable std::shared_mutex mutex;
  Entries entries;  // under mutex
};

// One running device's own tasks, which a stop of that device alone ends.
struct RunningDevice {
  std::string id;
  // A child of the runtime's token; the parent of the tokens of the
  // device's server, forwarders and hook.
  tarvo::async::CancellationToken cancel;
  // Its Modbus TCP or serial-line server.
  tarvo::async::JoinHandle<Result<void, RuntimeError>> server_task;
  // Its frame forwarder, then (TCP only) its client-count forwarder.
  std::vector<tarvo::async::JoinHandle<void>> forwarder_tasks;
};

// What exists only while a runtime runs.
struct RunningState {
  // The devices still running: TCP devices in project order, then serial
  // devices in project order. A device whose server ended on its own leaves
  // the list; when the last one leaves, the whole runtime stops.
  std::vector<RunningDevice> devices;
  // The parent of every task's token.
  tarvo::async::CancellationToken cancel;
  std::optional<tarvo::async::JoinHandle<void>> tick_task;
};

class QueltaRuntime {
 public:
  // The validated project; never changed.
  std::shared_ptr<const QueltaProject> project;
  // Shared with the runtime's tasks.
  std::shared_ptr<DeviceMap> devices = std::make_shared<DeviceMap>();

  // The four channels. Senders are cloned into the tasks that publish; a
  // receiver comes from subscribe() and sees records sent after it.
  tarvo::async::BroadcastSender<StateEvent> state_tx;
  tarvo::async::BroadcastSender<FrameEvent> frame_tx;
  tarvo::async::BroadcastSender<DataEvent> data_tx;
  tarvo::async::BroadcastSender<ClientsEvent> clients_tx;

  // Held for the whole of a start or a stop, so they never overlap.
  tarvo::async::AsyncMutex lifecycle;
  // The worker of the asynchronous runtime on which the runtime's own tasks
  // run (its sessions have workers of their own), set by start: the one that
  // gathers the ticks of every runtime. Whoever consumes the channels spawns
  // there too, so that a tick and the forwarding of its record wake one
  // thread, once.
  tarvo::async::WorkerId worker;
  // The asynchronous runtime those tasks run on, set by start.
  tarvo::async::Runtime* async_runtime = nullptr;

  // Present exactly while the runtime is started; `state` only under `mutex`.
  struct Running {
    tarvo::async::AsyncMutex mutex;
    std::optional<RunningState> state;
  } running;

  // Told the id of a device that stopped because its server ended on its
  // own, after its Stopped record was sent. Set before the start; called on
  // a worker thread with no lock of the runtime held, so it must not wait.
  std::function<void(const std::shared_ptr<QueltaRuntime>& runtime, const std::string& device_id)>
      on_device_ended;

  tarvo::async::BroadcastReceiver<StateEvent> subscribe_state() const {
    return state_tx.subscribe();
  }
  tarvo::async::BroadcastReceiver<FrameEvent> subscribe_frames() const {
    return frame_tx.subscribe();
  }
  tarvo::async::BroadcastReceiver<DataEvent> subscribe_data() const { return data_tx.subscribe(); }
  tarvo::async::BroadcastReceiver<ClientsEvent> subscribe_clients() const {
    return clients_tx.subscribe();
  }

  // Every device id of the project, in project order.
  std::vector<std::string> device_ids() const;

  // The application's own access to a running device's points: straight to
  // the store, past the device's windows and fault hook, leaving its request
  // counters and event log alone. Checks, in this order: the device and
  // unit (as find_running_device), an empty run ("Modbus exception:
  // IllegalDataValue"), a run past the area's end ("Modbus exception:
  // IllegalDataAddress"); all InvalidOperation. Neither holds a lock when
  // it returns, and a refused call leaves the store as it was.

  // `quantity` points from `address`; the store is only read (shared lock).
  Result<AreaValues, RuntimeError> read_points(std::string_view device_id, std::uint8_t unit_id,
                                               DataArea area, std::uint16_t address,
                                               std::uint16_t quantity) const;
  // The values over the points from `address`, and the store's change
  // counter + 1 (once per write), so the next tick reports the device. Only
  // bits into coils and registers into holding registers: any other pair is
  // "only coils and holding registers are writable", checked first once the
  // device is found.
  Result<void, RuntimeError> write_points(std::string_view device_id, std::uint8_t unit_id,
                                          DataArea area, std::uint16_t address,
                                          const AreaValues& values);
};

// Checks the project and builds a stopped runtime around it; opens and
// starts nothing. The only failure is the project check (kind Project).
Result<std::shared_ptr<QueltaRuntime>, RuntimeError> runtime_new(QueltaProject project);

// runtime_new for a project taken in from a text (the program's trial of a
// new project, quelta-serve's runtime), failing with the text to show: the
// runtime error's, or kProjectOutOfMemory when the project does not fit in
// the memory left. The second form copies the project first, and refuses a
// copy that does not fit the same way.
Result<std::shared_ptr<QueltaRuntime>, std::string> build_runtime(QueltaProject&& project);
Result<std::shared_ptr<QueltaRuntime>, std::string> build_runtime(const QueltaProject& project);

// The running device `device_id` for `unit_id`. The caller holds the
// map's lock (shared) for as long as it uses the entry. InvalidOperation
// "unknown device '{}'" or "no unit {} on device '{}'".
Result<const DeviceEntry*, RuntimeError> find_running_device(const DeviceMap::Entries& devices,
                                                             std::string_view device_id,
                                                             std::uint8_t unit_id);

struct RuntimeSnapshot {
  std::string project_name;
  std::vector<DeviceStatus> devices;  // in project order

  bool operator==(const RuntimeSnapshot&) const = default;
};

// The project's name and one status per project device: running while
// the runtime is started and the device has not stopped by itself. Takes
// the running lock only to look, then the device map's read lock.
asio::awaitable<RuntimeSnapshot> runtime_snapshot(std::shared_ptr<QueltaRuntime> runtime);

// Whether the runtime is started (it stops by itself once every device's
// server has ended on its own). Takes the running lock only to look.
asio::awaitable<bool> runtime_is_started(std::shared_ptr<QueltaRuntime> runtime);

}  // namespace tarvo::quelta
