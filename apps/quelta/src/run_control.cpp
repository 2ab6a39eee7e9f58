/*
 * Turns the shell's start and stop commands into calls on the lifecycle functions and carries
 * their results back as replies. A start of the whole project copies the device ids, then starts
 * them one at a time through start_device_runtime and, on the first failure, stops the devices it
 * went through. The stop commands reply first and only then wait for the forwarders and give free
 * memory back. The small helpers turn a missing argument into a rejection, and a result into a
 * null or a JSON string reply.
 */
#include <utility>
#include <vector>

#include "command_calls.hpp"
#include "quelta/app/commands.hpp"
#include "quelta/app/lifecycle.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/shell/args.hpp"

namespace quelta::app {
namespace {

asio::awaitable<tarvo::Result<void, std::string>> start_all_devices(
    tarvo::async::Runtime* rt, tarvo::shell::AppHandle app, std::shared_ptr<AppState> state) {
  std::vector<std::string> ids;
  {
    // Only the ids are taken, and the lock is let go before any start. A start waits on `starts`,
    // which set_project holds while it waits for this lock's write side, so holding it across the
    // starts would let the two wait on each other.
    auto guard = co_await state->project_lock.lock_shared();
    ids.reserve(state->project.devices.size());
    for (const auto& device : state->project.devices) ids.push_back(device.id);
  }
  std::vector<std::string> started;
  // A device removed by a project replacement after the copy fails as unknown in launch, and the
  // devices before it are stopped again.
  for (const std::string& id : ids) {
    auto r = co_await start_device_runtime(*rt, app, state, id);
    if (!r) {
      // Everything before the failing device is stopped again, also what
      // ran before this call.
      for (const std::string& done : started) {
        co_await stop_device_runtime(state, done);
      }
      co_return tarvo::unexpected(std::move(r.error()));
    }
    started.push_back(id);
  }
  // An empty project starts nothing and still succeeds.
  co_return tarvo::Result<void, std::string>{};
}

}  // namespace

asio::awaitable<tarvo::Result<void, std::string>> start_all(tarvo::async::Runtime& rt,
                                                            tarvo::shell::AppHandle app,
                                                            std::shared_ptr<AppState> state) {
  return start_all_devices(&rt, std::move(app), std::move(state));
}

std::optional<std::string> take_string_or_reject(tarvo::shell::Invocation& invocation,
                                                 std::string_view key) {
  auto value = tarvo::shell::move_string_arg(invocation, key);
  // The rejection is sent here, so a caller that gets nullopt only has to return.
  if (!value) {
    invocation.reply.reject(std::move(value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

void reply_null_or_error(tarvo::shell::Reply& reply, const tarvo::Result<void, std::string>& r) {
  if (r) {
    reply.resolve_null();
  } else {
    reply.reject(r.error());
  }
}

void reply_string_or_error(tarvo::shell::Reply& reply,
                           const tarvo::Result<std::string, std::string>& r) {
  if (r) {
    // The string goes out encoded as one JSON string, not as parsed JSON: the text {"a":1} is sent
    // as "{\"a\":1}".
    std::string out;
    tarvo::json::JsonWriter w(out, tarvo::json::JsonLayout::Compact);
    w.write_string(*r);
    reply.resolve_json(std::move(out));
  } else {
    reply.reject(r.error());
  }
}

asio::awaitable<void> start_call(CommandContext context, tarvo::shell::Invocation invocation) {
  auto r = co_await start_all(*context.rt, std::move(context.app), std::move(context.state));
  reply_null_or_error(invocation.reply, r);
}

asio::awaitable<void> stop_call(CommandContext context, tarvo::shell::Invocation invocation) {
  co_await stop_every_runtime(context.state);
  // The reply goes before the drain and the trim, so the command's answer waits neither for the
  // forwarders' bounded drain nor for the trim on the blocking pool.
  invocation.reply.resolve_null();
  co_await give_back_after_drain(context.rt, std::move(context.state));
}

asio::awaitable<void> start_device_call(CommandContext context,
                                        tarvo::shell::Invocation invocation) {
  auto id = take_string_or_reject(invocation, "deviceId");
  if (!id) co_return;
  auto r = co_await start_device_runtime(*context.rt, std::move(context.app),
                                         std::move(context.state), std::move(*id));
  reply_null_or_error(invocation.reply, r);
}

asio::awaitable<void> stop_device_call(CommandContext context,
                                       tarvo::shell::Invocation invocation) {
  auto id = take_string_or_reject(invocation, "deviceId");
  if (!id) co_return;
  // An id with no runtime is a no-op, and it is still answered with null.
  co_await stop_device_runtime(context.state, std::move(*id));
  invocation.reply.resolve_null();
  co_await give_back_after_drain(context.rt, std::move(context.state));
}

}  // namespace quelta::app
