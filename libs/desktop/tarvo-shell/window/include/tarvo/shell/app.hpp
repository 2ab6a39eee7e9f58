#pragma once
// The shell's entry for an application: a builder that collects the
// application's pieces, the application it builds from the application
// context, and the event loop it runs. Part of the window target
// tarvo-shell-window, which defines it, though it names nothing of GTK: the
// program's start-up includes it without GTK's headers.
//
//   tarvo::shell::ShellBuilder builder;
//   builder.plugin(tarvo::shell::Plugin::Dialog);
//   builder.invoke_handler([state](tarvo::async::Runtime& rt, tarvo::shell::AppHandle app) {
//     return make_command_handler(rt, state, std::move(app));
//   });
//   auto app = std::move(builder).build(std::move(context));  // GTK starts here
//   if (!app) ...;
//   std::exit(app->run());
//
// Threads: build() and run() belong to the main thread, which then runs
// every GTK and WebKit call. The shell's asynchronous runtime is created in
// build(), before any window, and shut down after the loop ends, before the
// command handler (and everything it holds) is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tarvo/async/runtime.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/shell/context.hpp"
#include "tarvo/shell/events.hpp"
#include "tarvo/shell/invocation.hpp"

namespace tarvo::shell {

// The shell's optional services.
enum class Plugin : std::uint8_t {
  Dialog,  // dialog.open and dialog.save (native file choosers)
};

// Makes the application's command handler, once, from the shell's runtime
// and the application handle; the shell owns what it returns (and with it
// whatever state the handler holds) until the loop has ended.
using HandlerFactory = std::function<CommandHandler(async::Runtime&, AppHandle)>;

struct ShellError {
  std::string message;
};

class Shell;

class ShellApp {
 public:
  ShellApp(ShellApp&&) noexcept;
  ShellApp& operator=(ShellApp&&) noexcept;
  ~ShellApp();

  // Runs the event loop until the application quits; creates the windows
  // marked for creation when the loop is ready. A window that cannot be
  // created stops the process with "Failed to setup app: {}". Gives the
  // loop's exit code. Call once.
  int run();

 private:
  friend class ShellBuilder;
  explicit ShellApp(std::unique_ptr<Shell> shell);
  std::unique_ptr<Shell> shell_;
};

class ShellBuilder {
 public:
  ShellBuilder();
  ShellBuilder& plugin(Plugin plugin);
  ShellBuilder& invoke_handler(HandlerFactory make_handler);
  // What the application gives back on each way out of the process that the
  // shell sees, called once on the main thread: when the event loop has
  // ended (before the runtime shuts down and the handler is dropped), or when
  // the connection to an X display is lost, after which the shell says so on
  // standard error and ends the process with status 1 (as the toolkit itself
  // would, without a word).
  ShellBuilder& on_exit(std::function<void()> release);

  // Starts the windowing layer (GTK; a failure stops the process with
  // "Failed to initialize gtk backend!: {}"), the runtime and the built-in
  // services. Fails when the context cannot be served (no window, a label
  // used twice, a page source that is not an HTTP(S) address) or the
  // runtime cannot start.
  Result<ShellApp, ShellError> build(AppContext context) &&;

 private:
  bool dialogs_ = false;
  HandlerFactory make_handler_;
  std::function<void()> on_exit_;
};

}  // namespace tarvo::shell
