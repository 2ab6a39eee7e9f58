#pragma once
// What the application's tests share: the application state behind the real
// command handler, a page made of an event queue listening to the four
// events, calls with their replies, loopback ports and projects.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quelta/app/app_state.hpp"
#include "quelta/app/dispatcher.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/modbus/testing/ports.hpp"
#include "tarvo/modbus/testing/raw_client.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/quelta/project_file.hpp"
#include "tarvo/shell/events.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app::testing {

using namespace std::chrono_literals;
using tarvo::json::JsonValue;
using tarvo::quelta::QueltaProject;
using tarvo::quelta::SimulationDevice;
using tarvo::shell::ReplyOutcome;

using tarvo::modbus::testing::free_port;
using tarvo::modbus::testing::port_is_free;
using tarvo::modbus::testing::PortHolder;

// A TCP connection to 127.0.0.1:port; the device counts it as a client.
using Connection = tarvo::modbus::testing::RawClient;

// Polls until the condition holds or the time-out passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

inline SimulationDevice tcp_device(std::string id, std::uint16_t port) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = d.id;
  d.connection = tarvo::quelta::SlaveConnection{tarvo::quelta::SlaveConnection::Tcp{port}};
  d.unit = tarvo::quelta::UnitMode{tarvo::quelta::UnitMode::Any{}};
  return d;
}

inline QueltaProject project_of(std::vector<SimulationDevice> devices) {
  QueltaProject p;
  p.name = "Test";
  p.tick_interval_ms = 50;
  p.devices = std::move(devices);
  return p;
}

inline std::string pretty(const QueltaProject& p) {
  auto text = tarvo::quelta::project_to_pretty_json(p);
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text ? *text : std::string();
}

// "ok:<compact JSON>" or "error:<message>", readable in a failed check.
inline std::string describe(const ReplyOutcome& outcome) {
  if (const auto* v = std::get_if<tarvo::shell::ReplyValue>(&outcome)) return "ok:" + v->json;
  return "error:" + std::get<tarvo::shell::ReplyError>(outcome).message;
}

// The compact JSON string a text result is answered with.
inline std::string json_string(std::string_view text) {
  return tarvo::json::to_compact_json(JsonValue(std::string(text)));
}

// {"key": "value", ...}
inline JsonValue object_args(std::vector<std::pair<std::string, JsonValue>> members) {
  return JsonValue::object(std::move(members));
}

struct Event {
  std::string name;
  std::string payload;
};

// The application as the shell holds it: its state, the command handler and
// a page that listens to the four events and takes them when asked.
class AppFixture : public ::testing::Test {
 protected:
  explicit AppFixture(std::size_t queue_capacity = tarvo::shell::EventQueue::kDefaultCapacity)
      : rt_(tarvo::async::RuntimeOptions{.worker_threads = 4}),
        queue_(std::make_shared<tarvo::shell::EventQueue>(queue_capacity)),
        app_(queue_),
        state_(make_state()),
        handler_(make_command_handler(rt_, state_, app_)) {
    for (const char* name : {"quelta:state", "quelta:frame", "quelta:data", "quelta:clients"}) {
      queue_->listen(name);
    }
  }

  ~AppFixture() override {
    // Nothing may outlive the test still serving a port.
    call("stop", JsonValue());
  }

  static std::shared_ptr<AppState> make_state() {
    QueltaProject demo = tarvo::quelta::demo_project();
    std::string text = pretty(demo);
    return std::make_shared<AppState>(std::move(demo), std::move(text));
  }

  // Hands the call to the handler. nullopt when the handler refused the
  // name; then the invocation must be left as it was.
  std::optional<std::future<ReplyOutcome>> start_call(std::string name,
                                                      tarvo::shell::InvokeArgs args) {
    auto promise = std::make_shared<std::promise<ReplyOutcome>>();
    std::future<ReplyOutcome> answer = promise->get_future();
    tarvo::shell::Reply reply(
        name, [promise](ReplyOutcome outcome) { promise->set_value(std::move(outcome)); });
    tarvo::shell::Invocation invocation{name, args, std::move(reply)};
    if (!handler_(std::move(invocation))) {
      EXPECT_EQ(invocation.command, name);
      EXPECT_TRUE(invocation.args == args);
      EXPECT_FALSE(invocation.reply.answered());
      // The shell would now reject the call itself.
      invocation.reply.reject(fmt::format("Command {} not found", name));
      return std::nullopt;
    }
    return answer;
  }

  // The reply of one call, waited for; "Command {} not found" as the shell
  // answers a refused name.
  std::string call(std::string name, tarvo::shell::InvokeArgs args) {
    auto answer = start_call(name, std::move(args));
    if (!answer) return fmt::format("error:Command {} not found", name);
    return wait(*answer);
  }
  std::string call(std::string name) { return call(std::move(name), JsonValue()); }

  static std::string wait(std::future<ReplyOutcome>& answer) {
    if (answer.wait_for(30s) != std::future_status::ready) return "no reply";
    return describe(answer.get());
  }

  std::string set_project(const QueltaProject& p) {
    return call("set_project", object_args({{"json", JsonValue(pretty(p))}}));
  }
  std::string start_device(std::string id) {
    return call("start_device", object_args({{"deviceId", JsonValue(std::move(id))}}));
  }
  std::string stop_device(std::string id) {
    return call("stop_device", object_args({{"deviceId", JsonValue(std::move(id))}}));
  }

  // What the page received so far, in the order it was queued.
  std::vector<Event> events() {
    for (auto& e : queue_->take_all()) seen_.push_back(Event{e.name, e.payload});
    return seen_;
  }
  // The payloads of one event name, in order.
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until the page received `count` events of the name.
  bool received(std::string_view name, std::size_t count, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return payloads(name).size() >= count; }, timeout);
  }

  // The receivers the event forwarders hold: four for each device that
  // runs, until its channels have closed and were drained.
  std::size_t forwarded_count() { return tarvo::async::block_on(rt_, count_forwarded(state_)); }
  std::vector<std::string> running_ids() {
    return tarvo::async::block_on(rt_, list_runtimes(state_));
  }

  static asio::awaitable<std::size_t> count_forwarded(std::shared_ptr<AppState> state) {
    auto guard = co_await state->starts.lock();
    co_return state->forwarders ? state->forwarders->receivers() : 0;
  }
  static asio::awaitable<std::vector<std::string>> list_runtimes(std::shared_ptr<AppState> state) {
    auto guard = co_await state->runtimes_lock.lock_shared();
    std::vector<std::string> ids;
    for (const auto& [id, runtime] : state->runtimes) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    co_return ids;
  }

  static asio::awaitable<std::shared_ptr<tarvo::quelta::QueltaRuntime>> find_runtime(
      std::shared_ptr<AppState> state, std::string id) {
    auto guard = co_await state->runtimes_lock.lock_shared();
    auto it = state->runtimes.find(id);
    co_return it == state->runtimes.end() ? nullptr : it->second;
  }

  tarvo::async::Runtime rt_;
  std::shared_ptr<tarvo::shell::EventQueue> queue_;
  tarvo::shell::AppHandle app_;
  std::shared_ptr<AppState> state_;
  tarvo::shell::CommandHandler handler_;
  std::vector<Event> seen_;
};

inline std::string started(std::string_view id) {
  return fmt::format(R"({{"kind":"started","device_ids":["{}"]}})", id);
}
inline std::string stopped(std::string_view id) {
  return fmt::format(R"({{"kind":"stopped","device_ids":["{}"]}})", id);
}
inline std::string clients(std::string_view id, int n) {
  return fmt::format(R"({{"device_id":"{}","clients":{}}})", id, n);
}

// One device as the snapshot gives it.
struct Status {
  std::string id;
  bool running = false;
  int clients = 0;
};

// The reply of "snapshot" for a project of these devices.
inline std::string snapshot_reply(std::string_view project, const std::vector<Status>& devices) {
  std::string list;
  int active = 0;
  for (const Status& d : devices) {
    if (!list.empty()) list += ',';
    list += fmt::format(R"({{"device_id":"{}","running":{},"clients":{}}})", d.id, d.running,
                        d.clients);
    active += d.running ? 1 : 0;
  }
  return fmt::format(
      R"(ok:{{"project_name":"{}","configured_devices":{},"active_devices":{},"devices":[{}]}})",
      project, devices.size(), active, list);
}

}  // namespace quelta::app::testing
