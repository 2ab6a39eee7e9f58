#pragma once
// The stop of one device whose server ended on its own; the server's task
// hands it over to a task of its own.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/quelta/runtime.hpp"

namespace tarvo::quelta {

// Under the runtime's lifecycle lock, unless `device_cancel` (the device's
// own token) was cancelled first, which means a stop has ended that run and
// announced it: takes the device out of the running state (the whole state
// when it was the last device, which then ends the tick too), cancels and
// awaits its tasks, removes its entry from the device map and sends Stopped
// with its id and `error`. Then, with no lock held, tells
// `on_device_ended`. A runtime already gone does nothing.
asio::awaitable<void> stop_ended_device(std::weak_ptr<QueltaRuntime> runtime, std::string device_id,
                                        tarvo::async::CancellationToken device_cancel,
                                        std::string error);

}  // namespace tarvo::quelta
