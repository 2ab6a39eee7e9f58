/*
 * Startup helpers: they serialize the demo project, run a piece of work on a thread of its own
 * with a set stack size, and build the app context from an empty asset table. A failure to
 * serialize, to create the thread or to join it ends the program through fatal_stop instead of
 * returning.
 */
#include "quelta/app/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "quelta/app/app_context.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/quelta/project_file.hpp"
#include "tarvo/shell/fatal.hpp"

namespace quelta::app {

std::string write_demo_project(const tarvo::quelta::QueltaProject& demo) {
  auto text = tarvo::quelta::project_to_pretty_json(demo);
  if (!text) {
    tarvo::shell::fatal_stop(
        fmt::format("demo project must serialize: {}", text.error().debug_string()));
  }
  return std::move(*text);
}

namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

void run_on_context_thread(const std::function<void()>& work) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) err = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (err == 0)
    err = pthread_create(&thread, &attr, &run_work, const_cast<std::function<void()>*>(&work));
  // The attributes are destroyed whether or not the creation succeeded. A thread already created
  // does not depend on them.
  pthread_attr_destroy(&attr);
  if (err != 0) {
    tarvo::shell::fatal_stop(fmt::format("unable to create thread with 8MiB stack: {}",
                                         tarvo::core::os_error_text(err)));
  }
  err = pthread_join(thread, nullptr);
  if (err != 0) {
    tarvo::shell::fatal_stop(
        fmt::format("failed to join the context thread: {}", tarvo::core::os_error_text(err)));
  }
}

tarvo::shell::AppContext generate_app_context() {
  return build_app_context(tarvo::shell::AssetTable{});
}

}  // namespace quelta::app
