#pragma once
// The one piece of state the application keeps: the current project as a
// record and as its pretty text, the runtime of every started device, the
// forwarders of the runtimes' records to the page, and the record of the
// serial lines its devices hold in exclusive mode.
//
// Lock order: `starts` first (held across a whole device start, and across
// the stops and the replacement of "set_project"), then at most one of the
// three field locks at a time, each released before the next is taken. The
// forwarders take none of them.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelta/app/forwarders.hpp"
#include "tarvo/async/mutex.hpp"
#include "tarvo/async/rwlock.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/transport/line_claims.hpp"

namespace quelta::app {

struct AppState {
  AppState(tarvo::quelta::QueltaProject demo, std::string demo_json,
           tarvo::transport::LineClaimsPtr claimed_lines =
               std::make_shared<tarvo::transport::LineClaims>())
      : lines(std::move(claimed_lines)),
        project(std::move(demo)),
        project_json(std::move(demo_json)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Where every device start records the serial lines it puts in exclusive
  // mode: the process's ways out release them (the program's main).
  const tarvo::transport::LineClaimsPtr lines;

  // Orders device starts against each other and against a replacement of
  // the project: a start still under way could otherwise insert a runtime of
  // the old project after the replacement stopped everything.
  tarvo::async::AsyncMutex starts;

  // The event forwarders, one loop for every device and stream, made by the
  // first start, which hands them its runtime's receivers as each later
  // start does. Set under `starts` and the runtimes_lock write lock; read
  // under either.
  std::shared_ptr<EventForwarders> forwarders;

  // One running single-device runtime per started device id; under
  // runtimes_lock. A runtime whose server ended on its own (so that it
  // stopped by itself) stays only until forget_ended_runtime takes it out,
  // and a start meanwhile replaces it.
  tarvo::async::AsyncRwLock runtimes_lock;
  std::unordered_map<std::string, std::shared_ptr<tarvo::quelta::QueltaRuntime>> runtimes;

  // The current project; under project_lock.
  tarvo::async::AsyncRwLock project_lock;
  tarvo::quelta::QueltaProject project;

  // Its pretty JSON text; under project_json_lock.
  tarvo::async::AsyncRwLock project_json_lock;
  std::string project_json;
};

}  // namespace quelta::app
