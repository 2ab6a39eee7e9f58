/*
 * Builds the status snapshot a page asks for and serializes it to JSON. take_snapshot copies the
 * project under its shared lock. Then, under the shared lock of `runtimes`, it asks each
 * configured device's runtime for its status, and a device with no runtime is reported as not
 * running with zero clients. The active count is derived from the collected statuses, and
 * snapshot_call replies with the JSON.
 */
#include <utility>

#include "command_calls.hpp"
#include "quelta/app/commands.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/quelta/runtime.hpp"

namespace quelta::app {

asio::awaitable<SnapshotDto> take_snapshot(std::shared_ptr<AppState> state) {
  tarvo::quelta::QueltaProject project;
  {
    auto guard = co_await state->project_lock.lock_shared();
    // The whole project is copied, so the project lock is not held while the runtimes lock and the
    // runtime queries are awaited.
    project = state->project;
  }
  SnapshotDto snapshot;
  snapshot.project_name = std::move(project.name);
  snapshot.configured_devices = project.devices.size();
  {
    // Held across the queries: no runtime comes or goes during the walk, and
    // a snapshot asked for during a stop shows the devices once stopped.
    auto runtimes = co_await state->runtimes_lock.lock_shared();
    // Entries follow the project's device order, and a runtime whose id the project no longer
    // names is not reported.
    for (const auto& device : project.devices) {
      const auto it = state->runtimes.find(device.id);
      if (it == state->runtimes.end()) {
        snapshot.devices.push_back(tarvo::quelta::DeviceStatus{device.id, false, 0});
        continue;
      }
      auto status = co_await tarvo::quelta::runtime_snapshot(it->second);
      // Every status that the runtime's snapshot lists is appended in the order it gives.
      for (auto& d : status.devices) snapshot.devices.push_back(std::move(d));
    }
  }
  // The count comes from the collected entries: three devices with one running give
  // configured_devices 3 and active_devices 1.
  for (const auto& d : snapshot.devices) snapshot.active_devices += d.running ? 1 : 0;
  co_return snapshot;
}

std::string snapshot_to_json(const SnapshotDto& snapshot) {
  std::string out;
  tarvo::json::JsonWriter w(out, tarvo::json::JsonLayout::Compact);
  w.begin_object();
  w.key("project_name").write_string(snapshot.project_name);
  w.key("configured_devices").write_u64(snapshot.configured_devices);
  w.key("active_devices").write_u64(snapshot.active_devices);
  w.key("devices");
  w.begin_array();
  for (const auto& d : snapshot.devices) {
    w.begin_object();
    w.key("device_id").write_string(d.device_id);
    w.key("running").write_bool(d.running);
    w.key("clients").write_u64(d.clients);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

asio::awaitable<void> snapshot_call(CommandContext context, tarvo::shell::Invocation invocation) {
  auto snapshot = co_await take_snapshot(std::move(context.state));
  invocation.reply.resolve_json(snapshot_to_json(snapshot));
}

}  // namespace quelta::app
