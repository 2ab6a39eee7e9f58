#pragma once
// Starting and stopping a runtime: start turns the devices of the project
// into running Modbus servers with their hooks, forwarders and the tick;
// stop ends all of it again. Both hold the runtime's lifecycle lock for
// their whole run, so they never overlap on one runtime.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tarvo/async/runtime.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_error.hpp"
#include "tarvo/transport/line_claims.hpp"

namespace tarvo::quelta {

// Why a start failed, and at which device: the one whose points, listener
// or line could not be set up, none for "runtime is already started". The
// error's text need not name the device (a bind failure names only the
// address), so a caller that starts many devices in one runtime names it
// beside the text.
struct StartError {
  RuntimeError error;
  std::string device_id;  // empty when the failure is not a device's

  bool operator==(const StartError&) const = default;
};

// Binds every TCP device's listener on "tcp://0.0.0.0:{port}" and opens
// every serial device's line (TCP devices first, each kind in project
// order); only when all succeeded are the servers and the tick spawned, the
// device map filled, the running state recorded and Started sent.
//
// The first failure ends the start and leaves nothing behind: listeners and
// lines opened so far are closed, the forwarders already spawned have ended
// (without publishing anything) by the time it returns, no event is sent,
// and the runtime stays stopped, ready to be started again.
//
// The servers, forwarders and the tick are tasks of `async_runtime`. The
// serial lines' exclusive mode is recorded in `lines`, the program's record
// of what its ways out release (a record of their own when null).
//
// A device whose server ends on its own while the runtime runs (its serial
// line went away, its listener can no longer accept) is stopped alone, as a
// stop would, by a task of `async_runtime`: its tasks are ended and
// awaited, its entry leaves the device map, and Stopped is sent with its id
// and the server's error text; then on_device_ended is told. The other
// devices run on; once none is left the runtime is stopped as a whole.
//
// Fails with InvalidOperation "runtime is already started" while started.
asio::awaitable<Result<void, StartError>> start_runtime(std::shared_ptr<QueltaRuntime> runtime,
                                                        tarvo::async::Runtime& async_runtime,
                                                        tarvo::transport::LineClaimsPtr lines);

// Cancels the running tasks, awaits every one of them (servers, then
// forwarders, then the tick), empties the device map and sends Stopped with
// the devices that were still running (those that stopped by themselves
// were announced then). On a runtime that is not started it does nothing
// and sends nothing. Never fails.
asio::awaitable<void> stop_runtime(std::shared_ptr<QueltaRuntime> runtime);

}  // namespace tarvo::quelta
