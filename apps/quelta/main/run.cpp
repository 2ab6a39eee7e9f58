// The program: start-up in its order, then the shell's event loop.

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "quelta/app/app_state.hpp"
#include "quelta/app/dispatcher.hpp"
#include "quelta/app/process_end.hpp"
#include "quelta/app/startup.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/shell/app.hpp"
#include "tarvo/shell/fatal.hpp"

namespace quelta::app {

namespace {

[[noreturn]] void run() {
  // What the process's ways out give back (quelta/app/process_end.hpp).
  auto lines = std::make_shared<tarvo::transport::LineClaims>();
  release_lines_on_signals(lines);

  tarvo::quelta::QueltaProject demo = tarvo::quelta::demo_project();
  std::string demo_json = write_demo_project(demo);

  tarvo::shell::ShellBuilder builder;
  builder.plugin(tarvo::shell::Plugin::Dialog);
  builder.on_exit([lines] { lines->release_all(); });

  // The record that was written goes into the state, so the two agree.
  auto state = std::make_shared<AppState>(std::move(demo), std::move(demo_json), lines);
  builder.invoke_handler([state](tarvo::async::Runtime& rt, tarvo::shell::AppHandle app) {
    return make_command_handler(rt, state, std::move(app));
  });
  state.reset();  // the shell owns it from here

  std::optional<tarvo::shell::AppContext> context;
  run_on_context_thread([&context] { context = generate_app_context(); });

  auto app = std::move(builder).build(std::move(*context));
  if (!app)
    tarvo::shell::fatal_stop(fmt::format("failed to run Tarvo Quelta: {}", app.error().message));
  std::exit(app->run());
}

}  // namespace

void app_main() { run(); }

}  // namespace quelta::app

// The allocator's arenas: at most this many, shared by every thread. With
// an arena a thread, as the allocator makes them by default, each of the
// program's threads (workers, blocking pool, the toolkit's and WebKit's)
// keeps megabytes of scattered free room that no trim returns, and every
// replacement of a large project leaves some more of it behind: with 1,000
// devices, what a stop kept rose from a twentieth of what their start took
// to a quarter or a third over 25 replacements; with four arenas it stays
// near a fifth, and the request path is as fast.
constexpr int kMallocArenas = 4;

int main() {
  // Before any thread exists, so that none gets an arena of its own.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // Before anything else: a write to a socket or pipe whose reader has gone
  // fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  quelta::app::app_main();
}
