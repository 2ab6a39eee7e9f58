#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device_stop.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/modbus/serial_server.hpp"
#include "tarvo/modbus/server_settings.hpp"
#include "tarvo/modbus/tcp_server.hpp"
#include "tarvo/quelta/fault.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"
#include "tarvo/quelta/tasks.hpp"

namespace tarvo::quelta {
namespace {

namespace modbus = tarvo::modbus;
using tarvo::async::CancellationToken;
using tarvo::async::JoinHandle;

// A bound TCP server with what it will be run with.
struct PendingTcp {
  modbus::TcpServer server;
  modbus::UnitFilter filter;
  modbus::ModbusHookPtr hook;
  modbus::TrafficSender traffic;
};

// An opened serial server with what it will be run with.
struct PendingSerial {
  modbus::SerialServer server;
  modbus::StoreHandle handle;
  modbus::ModbusHookPtr hook;
  modbus::TrafficSender traffic;
};

// A device's server, run.
asio::awaitable<Result<void, RuntimeError>> serve(tarvo::async::Runtime& async_runtime,
                                                  PendingTcp pending, CancellationToken token) {
  auto r = co_await modbus::run_tcp_server(async_runtime, std::move(pending.server),
                                           std::move(pending.filter), std::move(pending.hook),
                                           std::move(pending.traffic), std::move(token));
  if (!r) co_return tl::unexpected(RuntimeError::from_server(std::move(r.error())));
  co_return Result<void, RuntimeError>{};
}

asio::awaitable<Result<void, RuntimeError>> serve(tarvo::async::Runtime&, PendingSerial pending,
                                                  CancellationToken token) {
  auto r = co_await modbus::run_serial_server(std::move(pending.server), std::move(pending.handle),
                                              std::move(pending.hook), std::move(pending.traffic),
                                              std::move(token));
  if (!r) co_return tl::unexpected(RuntimeError::from_server(std::move(r.error())));
  co_return Result<void, RuntimeError>{};
}

// The device a server serves, so that it can be stopped when its server
// ends on its own.
struct ServedDevice {
  std::weak_ptr<QueltaRuntime> runtime;
  std::string id;
  CancellationToken cancel;  // the device's own token
  tarvo::async::Runtime* async_runtime = nullptr;
};

// A server that ends while its device's token still stands (a serial line
// whose far end went away, a listener that can no longer accept) ended on
// its own, and the device must not stay reported as running: it is stopped
// as a stop would, by a task of its own, since a stop of the runtime awaits
// the server's task.
void notice_end(ServedDevice device, std::string why) {
  if (device.cancel.is_cancelled()) return;
  tarvo::async::spawn(*device.async_runtime,
                      stop_ended_device(std::move(device.runtime), std::move(device.id),
                                        std::move(device.cancel), std::move(why)))
      .detach();
}

// Runs a device's server (serve) and notices its end.
asio::awaitable<Result<void, RuntimeError>> watch_server(
    asio::awaitable<Result<void, RuntimeError>> server, ServedDevice device) {
  std::optional<Result<void, RuntimeError>> result;
  try {
    auto r = co_await std::move(server);
    result.emplace(std::move(r));
  } catch (const std::exception& e) {
    notice_end(std::move(device), fmt::format("Modbus server failed: {}", e.what()));
    throw;
  }
  notice_end(std::move(device),
             *result ? std::string("Modbus server ended") : fmt_runtime_error(result->error()));
  co_return std::move(*result);
}

// The device's hook: its own profile, or the default one that disturbs
// nothing, so that every device's traffic is published.
std::shared_ptr<TrafficHook> device_hook(const SimulationDevice& device, const DeviceEntry& entry,
                                         const QueltaRuntime& runtime,
                                         const CancellationToken& cancel) {
  FaultProfile profile = device.fault.value_or(FaultProfile{});
  std::vector<FaultEntry> entries;
  std::optional<CatchAllFault> catch_all;
  if (entry.any_unit) {
    catch_all = CatchAllFault{device.id, std::move(profile)};
  } else {
    entries.push_back(FaultEntry{device.id, entry.unit_id, std::move(profile)});
  }
  // The hook's token lets a stop cut a long response delay short.
  return build_traffic_hook(std::move(entries), std::move(catch_all), runtime.frame_tx,
                            cancel.child());
}

// One served device through the start: what runs it, and its server,
// prepared but not running yet.
struct StartingDevice {
  // Its token and forwarders; its server task comes last.
  RunningDevice running;
  std::variant<PendingTcp, PendingSerial> server;
};

// What a start has set going so far. `starting` holds the TCP devices, then
// the serial devices, each kind in project order: the order their servers
// are spawned in and the running state keeps.
struct Launch {
  DeviceMap::Entries devices;
  CancellationToken cancel;
  std::vector<StartingDevice> starting;
};

// Undoes a start that failed part-way. The forwarders are stopped through
// the token and awaited while their inputs are still open: left to notice
// their channels closing, the client-count forwarder would publish a last
// count of 0 for a device that never ran, and a forwarder still running
// could overlap the next start of the same runtime. Only then are the
// listeners and lines closed.
asio::awaitable<Result<void, StartError>> fail(Launch launch, StartError error) {
  launch.cancel.cancel();
  for (auto& device : launch.starting) {
    for (auto& f : device.running.forwarder_tasks) {
      auto r = co_await f.join();
      (void)r;
    }
  }
  launch.starting.clear();
  launch.devices.clear();
  co_return tl::unexpected(std::move(error));
}

// Points and seeded stores first: every store holds the values of elapsed
// time 0 before any request can reach it.
Result<DeviceMap::Entries, StartError> build_entries(const QueltaProject& project) {
  DeviceMap::Entries devices;
  for (const SimulationDevice& device : project.devices) {
    auto entry = make_device_entry(device);
    if (!entry) {
      return tl::unexpected(
          StartError{RuntimeError::device_failure(device.id, entry.error().text()), device.id});
    }
    devices.insert_or_assign(device.id, std::move(*entry));
  }
  return devices;
}

// The transport's failure to set `device` up.
StartError failed_at(const SimulationDevice& device, tarvo::transport::TransportError error) {
  return StartError{RuntimeError::from_transport(std::move(error)), device.id};
}

// A device that is about to be served, under a token of its own below the
// runtime's, with its frame forwarder running.
RunningDevice begin_running(const Launch& launch, const std::string& id,
                            tarvo::async::Runtime& async_runtime, tarvo::async::WorkerId worker,
                            modbus::TrafficReceiver traffic, const QueltaRuntime& runtime) {
  RunningDevice running;
  running.id = id;
  running.cancel = launch.cancel.child();
  running.forwarder_tasks.push_back(tarvo::async::spawn(
      async_runtime, worker,
      forward_frames(id, std::move(traffic), runtime.frame_tx, running.cancel.child())));
  return running;
}

// Binds each TCP device's listener and sets its forwarders going.
asio::awaitable<Result<void, StartError>> prepare_tcp(Launch& launch, const QueltaProject& project,
                                                      const std::shared_ptr<QueltaRuntime>& runtime,
                                                      tarvo::async::Runtime& async_runtime,
                                                      tarvo::async::WorkerId worker) {
  for (const SimulationDevice& device : project.devices) {
    const auto* tcp = std::get_if<SlaveConnection::Tcp>(&device.connection.value);
    if (!tcp) continue;
    const DeviceEntry& entry = launch.devices.at(device.id);
    auto bound = co_await modbus::bind_tcp_server(fmt::format("tcp://0.0.0.0:{}", tcp->port),
                                                  modbus::ModbusServerConfig{});
    if (!bound) co_return tl::unexpected(failed_at(device, std::move(bound.error())));
    auto [traffic_tx, traffic_rx] = modbus::make_traffic_channel();
    RunningDevice running =
        begin_running(launch, device.id, async_runtime, worker, std::move(traffic_rx), *runtime);
    running.forwarder_tasks.push_back(tarvo::async::spawn(
        async_runtime, worker,
        forward_client_counts(bound->clients->subscribe(), device.id, entry.clients,
                              runtime->clients_tx, running.cancel.child())));
    modbus::UnitFilter filter{*entry.handle, entry.unit_id, entry.any_unit};
    auto hook = device_hook(device, entry, *runtime, running.cancel);
    launch.starting.push_back(StartingDevice{
        std::move(running),
        PendingTcp{std::move(*bound), std::move(filter), std::move(hook), std::move(traffic_tx)}});
  }
  co_return Result<void, StartError>{};
}

// Opens each serial device's line and sets its forwarder going.
asio::awaitable<Result<void, StartError>> prepare_serial(
    Launch& launch, const QueltaProject& project, const std::shared_ptr<QueltaRuntime>& runtime,
    tarvo::async::Runtime& async_runtime, tarvo::async::WorkerId worker,
    const tarvo::transport::LineClaimsPtr& lines) {
  for (const SimulationDevice& device : project.devices) {
    const auto* serial = std::get_if<SlaveConnection::Serial>(&device.connection.value);
    if (!serial) continue;
    const DeviceEntry& entry = launch.devices.at(device.id);
    if (entry.any_unit) {
      co_return tl::unexpected(
          StartError{RuntimeError::invalid_operation(fmt::format(
                         "serial device '{}' does not support the 'any unit' mode", device.id)),
                     device.id});
    }
    // The project's baud rate only sets the RTU inter-frame time-out; the
    // line runs at the URI's "baud", or at the serial default.
    auto config = serial->mode == SerialMode::Rtu
                      ? modbus::rtu_serial_server_config(entry.unit_id, serial->baud_rate)
                      : modbus::ascii_serial_server_config(entry.unit_id);
    if (!config) co_return tl::unexpected(failed_at(device, std::move(config.error())));
    auto opened = co_await modbus::open_serial_server(async_runtime, serial->uri, *config, lines);
    if (!opened) co_return tl::unexpected(failed_at(device, std::move(opened.error())));
    auto [traffic_tx, traffic_rx] = modbus::make_traffic_channel();
    RunningDevice running =
        begin_running(launch, device.id, async_runtime, worker, std::move(traffic_rx), *runtime);
    auto hook = device_hook(device, entry, *runtime, running.cancel);
    launch.starting.push_back(StartingDevice{
        std::move(running),
        PendingSerial{std::move(*opened), *entry.handle, std::move(hook), std::move(traffic_tx)}});
  }
  co_return Result<void, StartError>{};
}

// Sets each device's server going.
void spawn_servers(std::vector<StartingDevice>& starting,
                   const std::shared_ptr<QueltaRuntime>& runtime,
                   tarvo::async::Runtime& async_runtime, tarvo::async::WorkerId worker) {
  for (StartingDevice& d : starting) {
    RunningDevice& running = d.running;
    ServedDevice served{runtime, running.id, running.cancel, &async_runtime};
    auto server = std::visit(
        [&](auto& pending) {
          return serve(async_runtime, std::move(pending), running.cancel.child());
        },
        d.server);
    running.server_task = tarvo::async::spawn(async_runtime, worker,
                                              watch_server(std::move(server), std::move(served)));
  }
}

}  // namespace

asio::awaitable<Result<void, StartError>> start_runtime(std::shared_ptr<QueltaRuntime> runtime,
                                                        tarvo::async::Runtime& async_runtime,
                                                        tarvo::transport::LineClaimsPtr lines) {
  auto lifecycle = co_await runtime->lifecycle.lock();
  {
    auto running = co_await runtime->running.mutex.lock();
    if (runtime->running.state) {
      co_return tl::unexpected(
          StartError{RuntimeError::invalid_operation("runtime is already started"), {}});
    }
  }
  // Held for the whole start, whatever happens to the runtime's pointer.
  const std::shared_ptr<const QueltaProject> held_project = runtime->project;
  const QueltaProject& project = *held_project;
  const tarvo::async::WorkerId worker = async_runtime.gathering_worker();
  runtime->worker = worker;
  runtime->async_runtime = &async_runtime;

  Launch launch;
  auto entries = build_entries(project);
  if (!entries) co_return tl::unexpected(std::move(entries.error()));
  launch.devices = std::move(*entries);

  auto tcp = co_await prepare_tcp(launch, project, runtime, async_runtime, worker);
  if (!tcp) {
    auto r = co_await fail(std::move(launch), std::move(tcp.error()));
    co_return r;
  }
  auto serial = co_await prepare_serial(launch, project, runtime, async_runtime, worker, lines);
  if (!serial) {
    auto r = co_await fail(std::move(launch), std::move(serial.error()));
    co_return r;
  }

  // Every device succeeded. The map goes in before the tasks that read it
  // are spawned: spawned on this worker, a task may run at once, before its
  // spawn returns, and a first tick that found the map empty would leave
  // the devices without their first values and DataEvents for an interval.
  {
    std::unique_lock lock(runtime->devices->mutex);
    runtime->devices->entries = std::move(launch.devices);
  }
  spawn_servers(launch.starting, runtime, async_runtime, worker);
  RunningState state;
  state.cancel = launch.cancel;
  state.tick_task = tarvo::async::spawn(async_runtime, worker,
                                        run_tick_loop(project.tick_interval_ms, runtime->devices,
                                                      runtime->data_tx, launch.cancel.child()));
  state.devices.reserve(launch.starting.size());
  for (StartingDevice& d : launch.starting) state.devices.push_back(std::move(d.running));
  {
    auto running = co_await runtime->running.mutex.lock();
    runtime->running.state = std::move(state);
  }
  runtime->state_tx.send(StateEvent{StateKind::Started, runtime->device_ids()});
  co_return Result<void, StartError>{};
}

}  // namespace tarvo::quelta
