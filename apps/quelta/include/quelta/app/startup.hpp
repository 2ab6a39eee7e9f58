#pragma once
// The pieces of start-up that need no window. Every failure here is a fatal
// stop: its message goes to standard error and the process aborts.

#include <functional>
#include <string>

#include "tarvo/quelta/project.hpp"
#include "tarvo/shell/context.hpp"

namespace quelta::app {

// The demo project's pretty JSON text; "demo project must serialize: {}" when
// it fails its check.
std::string write_demo_project(const tarvo::quelta::QueltaProject& demo);

// The context thread's stack: 8 MiB.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `work` on a new thread with an 8 MiB stack and waits for it to end.
// "unable to create thread with 8MiB stack: {}" when the thread cannot be
// made; a failed join stops the process with the system error.
void run_on_context_thread(const std::function<void()>& work);

// What the context thread runs: build_app_context with the empty asset table.
tarvo::shell::AppContext generate_app_context();

}  // namespace quelta::app
