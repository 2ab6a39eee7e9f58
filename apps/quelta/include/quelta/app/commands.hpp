#pragma once
// The operations behind the page's commands, free of the call that carries
// them: the dispatcher takes their arguments from the invocation and replies
// with what they give.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quelta/app/app_state.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/quelta/events.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {

// ---- project --------------------------------------------------------------

// The current project's text.
asio::awaitable<std::string> get_project(std::shared_ptr<AppState> state);

// Reads, checks and writes the new project; then stops every device, ends
// every forwarder and stores the project and its text. Gives the new text,
// or the first failure's message (nothing changed).
asio::awaitable<tarvo::Result<std::string, std::string>> set_project(
    std::shared_ptr<AppState> state, std::string json);

// ---- run control ----------------------------------------------------------

// Starts every device of the project in project order; at the first
// failure stops those it went through (also those that ran before) and
// gives that failure's message.
asio::awaitable<tarvo::Result<void, std::string>> start_all(tarvo::async::Runtime& rt,
                                                            tarvo::shell::AppHandle app,
                                                            std::shared_ptr<AppState> state);

// ---- status ---------------------------------------------------------------

struct SnapshotDto {
  std::string project_name;
  std::uint64_t configured_devices = 0;
  std::uint64_t active_devices = 0;
  std::vector<tarvo::quelta::DeviceStatus> devices;  // in project order

  bool operator==(const SnapshotDto&) const = default;
};

// Which devices of the current project run, with their client counts.
asio::awaitable<SnapshotDto> take_snapshot(std::shared_ptr<AppState> state);

// {"project_name":…,"configured_devices":…,"active_devices":…,"devices":[{"device_id":…,
// "running":…,"clients":…},…]}
std::string snapshot_to_json(const SnapshotDto& snapshot);

}  // namespace quelta::app
