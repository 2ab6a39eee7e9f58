/*
 * Builds and queries Quelta runtimes. runtime_new validates a project, freezes it in a shared
 * const copy and creates the four broadcast senders, and build_runtime wraps that call so that
 * failures come back as text. make_device_entry turns one device into the point states, the seeded
 * store, the handle with optional windows, the client counter and the unit rule that a running
 * device uses. find_running_device, runtime_snapshot and runtime_is_started read the running state
 * and the device map, each under its own lock.
 */
#include "tarvo/quelta/runtime.hpp"

#include <fmt/format.h>

#include <utility>

#include "tarvo/core/variant.hpp"
#include "tarvo/quelta/checks.hpp"
#include "tarvo/quelta/project_text.hpp"

namespace tarvo::quelta {

using core::alternative_index;
// These asserts tie each Kind value to the position of its alternative in Variant, so reordering
// either one without the other stops compilation.
static_assert(alternative_index<ProjectError, RuntimeError::Variant> ==
              std::size_t(RuntimeError::Kind::Project));
static_assert(alternative_index<tarvo::modbus::ServerError, RuntimeError::Variant> ==
              std::size_t(RuntimeError::Kind::Server));
static_assert(alternative_index<RuntimeError::InvalidOperation, RuntimeError::Variant> ==
              std::size_t(RuntimeError::Kind::InvalidOperation));
static_assert(alternative_index<RuntimeError::DeviceFailure, RuntimeError::Variant> ==
              std::size_t(RuntimeError::Kind::DeviceFailure));

// std::visit picks the text by the active alternative; project and server errors supply their own
// text, and the other two are formatted here.
std::string RuntimeError::message() const {
  return std::visit(core::Overloaded{
                        [](const ProjectError& e) { return e.text(); },
                        [](const tarvo::modbus::ServerError& e) { return e.message(); },
                        [](const InvalidOperation& e) {
                          return fmt::format("invalid Quelta runtime operation: {}", e.text);
                        },
                        [](const DeviceFailure& e) {
                          return fmt::format("device '{}' failed: {}", e.device_id, e.error);
                        },
                    },
                    value);
}

std::string fmt_runtime_error(const RuntimeError& error) { return error.message(); }

// Ids come from the project in project order, whether or not the devices are running.
std::vector<std::string> QueltaRuntime::device_ids() const {
  std::vector<std::string> ids;
  ids.reserve(project->devices.size());
  for (const auto& d : project->devices) ids.push_back(d.id);
  return ids;
}

// Fails with the SimulationError from build_point_states before anything else is created;
// otherwise the store is seeded at elapsed time 0 under an exclusive lock, and the handle shares
// that same store.
Result<DeviceEntry, SimulationError> make_device_entry(const SimulationDevice& device) {
  auto states = build_point_states(device.simulations);
  if (!states) return tl::unexpected(std::move(states.error()));

  DeviceEntry entry;
  entry.points = std::make_shared<DevicePoints>();
  entry.points->states = std::move(*states);
  entry.store =
      std::make_shared<tarvo::modbus::GuardedStore>(tarvo::modbus::DeviceStore::create_default());
  {
    // The values of elapsed time 0 are in place before any request can come.
    auto guard = entry.store->lock_exclusive();
    simulate_tick(entry.points->states, 0, *guard);
  }

  auto handle = std::make_shared<tarvo::modbus::StoreHandle>();
  handle->store = entry.store;
  // Windows are attached only in Custom mode; in any other mode device.windows is ignored and the
  // handle carries no window list.
  if (device.registers == RegisterMode::Custom) {
    auto windows = std::make_shared<tarvo::modbus::StoreWindows>();
    windows->reserve(device.windows.size());
    for (const WindowDef& w : device.windows) {
      windows->push_back(
          tarvo::modbus::StoreWindow{w.id, w.area, w.unit_id, w.address, w.quantity});
    }
    handle->windows = std::move(windows);
  }
  entry.handle = std::move(handle);
  // The client counter starts at 0 and is shared, so readers such as runtime_snapshot see later
  // changes to it.
  entry.clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (const auto* fixed = std::get_if<UnitMode::Fixed>(&device.unit.value)) {
    entry.unit_id = fixed->unit_id;
    entry.any_unit = false;
  } else {
    // 0 is only a filler here: whenever any_unit is true, find_running_device skips the unit
    // check.
    entry.unit_id = 0;
    entry.any_unit = true;
  }
  return entry;
}

// A project that fails validation comes back wrapped as a Project RuntimeError; otherwise it is
// moved into a shared const copy that every later reader shares.
Result<std::shared_ptr<QueltaRuntime>, RuntimeError> runtime_new(QueltaProject project) {
  if (auto checked = validate_project(project); !checked) {
    return tl::unexpected(RuntimeError::from_project(std::move(checked.error())));
  }
  auto rt = std::make_shared<QueltaRuntime>();
  rt->project = std::make_shared<const QueltaProject>(std::move(project));
  // Each creation yields a first receiver; dropping it at once means every
  // record is discarded until somebody subscribes.
  rt->state_tx = tarvo::async::Broadcast<StateEvent>::create(kStateChannelCapacity).first;
  rt->frame_tx = tarvo::async::Broadcast<FrameEvent>::create(kFrameChannelCapacity).first;
  rt->data_tx = tarvo::async::Broadcast<DataEvent>::create(kDataChannelCapacity).first;
  rt->clients_tx = tarvo::async::Broadcast<ClientsEvent>::create(kClientsChannelCapacity).first;
  return rt;
}

namespace {

// Runs build inside refused_when_out_of_memory and turns a RuntimeError into its message text
// through fmt_runtime_error.
template <class Build>
Result<std::shared_ptr<QueltaRuntime>, std::string> built_or_text(Build&& build) {
  return refused_when_out_of_memory([&]() -> Result<std::shared_ptr<QueltaRuntime>, std::string> {
    auto built = build();
    if (!built) return tl::unexpected(fmt_runtime_error(built.error()));
    return std::move(*built);
  });
}

}  // namespace

// This overload moves the project into runtime_new; the const reference overload below hands it
// over as a copy.
Result<std::shared_ptr<QueltaRuntime>, std::string> build_runtime(QueltaProject&& project) {
  return built_or_text([&] { return runtime_new(std::move(project)); });
}

Result<std::shared_ptr<QueltaRuntime>, std::string> build_runtime(const QueltaProject& project) {
  return built_or_text([&] { return runtime_new(project); });
}

// Looks a device up by id, then checks the unit. For example, a device fixed to unit 5 that is
// asked for unit 7 gives "no unit 7 on device", while an any_unit device accepts any unit id.
Result<const DeviceEntry*, RuntimeError> find_running_device(const DeviceMap::Entries& devices,
                                                             std::string_view device_id,
                                                             std::uint8_t unit_id) {
  const auto it = devices.find(std::string(device_id));
  if (it == devices.end()) {
    return tl::unexpected(
        RuntimeError::invalid_operation(fmt::format("unknown device '{}'", device_id)));
  }
  const DeviceEntry& entry = it->second;
  if (!entry.any_unit && entry.unit_id != unit_id) {
    return tl::unexpected(RuntimeError::invalid_operation(
        fmt::format("no unit {} on device '{}'", unit_id, device_id)));
  }
  return &entry;
}

// The running flag is read and its mutex released before the device map is read under a shared
// lock. Every project device is listed in project order, and one missing from the map is reported
// as stopped with 0 clients.
asio::awaitable<RuntimeSnapshot> runtime_snapshot(std::shared_ptr<QueltaRuntime> runtime) {
  bool running = false;
  {
    auto guard = co_await runtime->running.mutex.lock();
    running = runtime->running.state.has_value();
  }
  RuntimeSnapshot snap;
  snap.project_name = runtime->project->name;
  snap.devices.reserve(runtime->project->devices.size());
  {
    std::shared_lock lock(runtime->devices->mutex);
    for (const auto& d : runtime->project->devices) {
      DeviceStatus status{d.id, false, 0};
      if (const auto it = runtime->devices->entries.find(d.id);
          it != runtime->devices->entries.end()) {
        // A device whose server ended on its own has left the map while
        // the others of its runtime run on.
        status.running = running;
        // The count is an atomic load, so it can be read while the map's lock is only shared.
        status.clients = it->second.clients->load();
      }
      snap.devices.push_back(std::move(status));
    }
  }
  co_return snap;
}

// A runtime counts as started exactly when its running state holds a value, checked under the
// running mutex.
asio::awaitable<bool> runtime_is_started(std::shared_ptr<QueltaRuntime> runtime) {
  auto guard = co_await runtime->running.mutex.lock();
  co_return runtime->running.state.has_value();
}

}  // namespace tarvo::quelta
