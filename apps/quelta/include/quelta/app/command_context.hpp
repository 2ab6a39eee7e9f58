#pragma once
// What every command of the page is given besides its invocation: the
// commands and the dispatcher that starts them both stand on it.

#include <memory>

#include "quelta/app/app_state.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/shell/events.hpp"

namespace quelta::app {

// The runtime outlives every task it runs, so a command holds it by pointer.
struct CommandContext {
  tarvo::async::Runtime* rt = nullptr;
  std::shared_ptr<AppState> state;
  tarvo::shell::AppHandle app;
};

}  // namespace quelta::app
