#pragma once
// Starting and stopping one device of the project as a runtime of its own,
// with its receivers in the event forwarders.

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quelta/app/app_state.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {

// Builds a one-device runtime from the current project, subscribes to its
// four channels, starts it, enters it in `runtimes` and spawns its
// forwarders on `rt` (which outlives every task it runs). Success also when
// the device was running already (then nothing happens). Fails with
// "unknown device '{}'" or the runtime error's text, changing nothing.
// A runtime in `runtimes` whose server ended on its own does not count as
// running: it is replaced.
asio::awaitable<tarvo::Result<void, std::string>> start_device_runtime(
    tarvo::async::Runtime& rt, tarvo::shell::AppHandle app, std::shared_ptr<AppState> state,
    std::string device_id);

// Removes the device's runtime from `runtimes` and stops it while the write
// lock is held. An id that is not started, or unknown, does nothing.
asio::awaitable<void> stop_device_runtime(std::shared_ptr<AppState> state, std::string device_id);

// Takes `ended`, the runtime of a device whose server ended on its own (so
// that it stopped by itself), out of `runtimes`; an id that was stopped or
// started again meanwhile, and holds no runtime or another one, is left as
// it is. The runtime's on_device_ended hands it over.
asio::awaitable<void> forget_ended_runtime(std::shared_ptr<AppState> state, std::string device_id,
                                           std::shared_ptr<tarvo::quelta::QueltaRuntime> ended);

// Empties `runtimes` and stops every runtime taken out while the write lock
// is held ("stop", and the replacement of the project).
asio::awaitable<void> stop_every_runtime(std::shared_ptr<AppState> state);

// How long a stop or a replacement of the project lets the forwarders
// deliver what the stopped devices still had for the page.
inline constexpr std::chrono::seconds kForwarderDrainTime{1};

// Completes once the forwarders are drained as `what` says, or after
// kForwarderDrainTime; true when they are.
asio::awaitable<bool> wait_for_forwarders(std::shared_ptr<AppState> state,
                                          EventForwarders::Drained what);

// Hands the memory that the allocator holds free back to the system, on the
// blocking pool: after a stop or a replacement of the project, once its
// reply has gone.
asio::awaitable<void> give_back_free_memory(tarvo::async::Runtime* rt);

// The same after a stop, once what the stopped devices still had for the
// page has gone (wait_for_forwarders), so that it is handed back too.
asio::awaitable<void> give_back_after_drain(tarvo::async::Runtime* rt,
                                            std::shared_ptr<AppState> state);

}  // namespace quelta::app
