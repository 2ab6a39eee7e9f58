#pragma once
// Test support: an application state with two started devices, and calls
// of the device data commands against it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quelta/app/app_state.hpp"
#include "quelta/app/device_commands.hpp"
#include "recorded_reply.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"
#include "tarvo/modbus/testing/ports.hpp"

namespace quelta::app::testing {

namespace q = tarvo::quelta;

// "dev-1" answers every unit, "dev-2" only unit 1; both run for real on
// loopback ports of their own, as the device start leaves them.
class DeviceCommandsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    start("dev-1", q::UnitMode{q::UnitMode::Any{}});
    start("dev-2", q::UnitMode{q::UnitMode::Fixed{1}});
  }
  void TearDown() override {
    for (auto& [id, runtime] : state_->runtimes) block_on(rt_, q::stop_runtime(runtime));
  }

  // A port found free can be taken by another test before the device binds
  // it: a start that finds its port taken tries another one.
  void start(const std::string& id, q::UnitMode unit) {
    for (int attempt = 1;; ++attempt) {
      q::SimulationDevice d;
      d.id = id;
      d.name = id;
      const std::uint16_t port = tarvo::modbus::testing::free_port();
      d.connection = q::SlaveConnection{q::SlaveConnection::Tcp{port}};
      d.unit = unit;
      q::QueltaProject p;
      p.name = "Commands";
      p.tick_interval_ms = 50;
      p.devices = {d};
      auto runtime = q::runtime_new(std::move(p));
      ASSERT_TRUE(runtime.has_value());
      auto started = block_on(rt_, q::start_runtime(*runtime, rt_, nullptr));
      if (!started && attempt < 5 &&
          q::fmt_runtime_error(started.error().error).find("Address already in use") !=
              std::string::npos) {
        continue;
      }
      ASSERT_TRUE(started.has_value()) << q::fmt_runtime_error(started.error().error);
      state_->runtimes.emplace(id, *runtime);
      ports_[id] = port;
      return;
    }
  }

  // The answer to one call of "read_device" or "write_device".
  std::string call(const std::string& command, tarvo::shell::InvokeArgs args) {
    Call c(command, std::move(args));
    if (command == "read_device") {
      block_on(rt_, read_device(state_, c.take()));
    } else {
      block_on(rt_, write_device(state_, c.take()));
    }
    return c.answer();
  }
  std::string call(const std::string& command, std::string_view args_json) {
    return call(command, testing::json_args(args_json));
  }
  std::string read(std::string_view command_json) {
    return call("read_device", R"({"command":)" + std::string(command_json) + "}");
  }
  std::string write(std::string_view command_json) {
    return call("write_device", R"({"command":)" + std::string(command_json) + "}");
  }

  tarvo::async::Runtime rt_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(q::QueltaProject{}, "");
  std::map<std::string, std::uint16_t> ports_;
};

}  // namespace quelta::app::testing
