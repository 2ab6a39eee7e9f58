/*
 * Reads and writes the points of a device that is running. Each command takes its "command"
 * argument as a record, parses the area, finds the device's runtime in the shared AppState map
 * under a shared lock, and calls the runtime. Every step that fails rejects the reply and returns,
 * so the reply is answered exactly once. Reads answer a JSON object made by area_values_json.
 * Writes first turn the JSON values into bits or registers with values_for_area and answer null on
 * success.
 */
#include "quelta/app/device_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "command_reply.hpp"
#include "tarvo/json/record.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/shell/args.hpp"

namespace quelta::app {

namespace {

namespace json = tarvo::json;
using tarvo::quelta::AreaValues;
using tarvo::quelta::DataArea;

// The fields both records begin with (which points of which device), then
// the record's own last field; the array form and the missing-field check
// follow this order.
template <class Dto, class Last>
constexpr auto device_dto(std::string_view type_name, Last last) {
  return json::record<Dto>(type_name, json::field("deviceId", &Dto::device_id, json::codec::string),
                           json::field("unitId", &Dto::unit_id, json::codec::u8),
                           json::field("area", &Dto::area, json::codec::string),
                           json::field("address", &Dto::address, json::codec::u16), last);
}

// The read argument therefore carries five fields, in this order: deviceId, unitId, area, address,
// quantity.
constexpr auto kReadDto = device_dto<ReadDeviceDto>(
    "ReadDeviceDto", json::field("quantity", &ReadDeviceDto::quantity, json::codec::u16));
// Any JSON value is accepted here; whether it suits the area is checked later by values_for_area.
constexpr auto kWriteDto = device_dto<WriteDeviceDto>(
    "WriteDeviceDto",
    json::field("values", &WriteDeviceDto::values, json::codec::list(json::codec::value)));

// The running runtime of `device_id`, shared so that it outlives a stop that
// removes it meanwhile, or "device '{}' is not running". The lock is held
// only for the look-up.
asio::awaitable<tarvo::Result<std::shared_ptr<tarvo::quelta::QueltaRuntime>, std::string>>
running_runtime(std::shared_ptr<AppState> state, std::string device_id) {
  std::shared_ptr<tarvo::quelta::QueltaRuntime> runtime;
  {
    auto guard = co_await state->runtimes_lock.lock_shared();
    const auto it = state->runtimes.find(device_id);
    // The shared_ptr is copied while the guard is held, so the runtime stays alive after the lock
    // is released, even if a stop erases it.
    if (it != state->runtimes.end()) runtime = it->second;
  }
  // For example, device_id "pump" gives "device 'pump' is not running".
  if (!runtime) co_return tarvo::unexpected(fmt::format("device '{}' is not running", device_id));
  co_return runtime;
}

}  // namespace

tarvo::Result<ReadDeviceDto, json::JsonError> read_device_dto(const json::JsonValue& value) {
  return json::read_record<kReadDto>(value);
}

tarvo::Result<WriteDeviceDto, json::JsonError> write_device_dto(const json::JsonValue& value) {
  return json::read_record<kWriteDto>(value);
}

// The first value that does not fit rejects the whole list, and nothing partial is given. An empty
// list gives empty Bits or Registers. For example, coils [true, 1] fail because 1 is not boolean,
// and holding registers [5, 70000] fail on 70000.
tarvo::Result<AreaValues, std::string> values_for_area(DataArea area,
                                                       const std::vector<json::JsonValue>& values) {
  if (area == DataArea::Coils) {
    AreaValues::Bits bits;
    bits.values.reserve(values.size());
    for (const json::JsonValue& v : values) {
      const bool* b = v.as_bool();
      if (b == nullptr) return tarvo::unexpected(std::string("coil values must be boolean"));
      bits.values.push_back(*b);
    }
    return AreaValues{std::move(bits)};
  }
  if (area == DataArea::HoldingRegisters) {
    AreaValues::Registers registers;
    registers.values.reserve(values.size());
    for (const json::JsonValue& v : values) {
      const std::uint64_t* u = v.as_unsigned();
      // The range is checked before the cast, so a value is never truncated (65536 would otherwise
      // become 0).
      if (u == nullptr || *u > 0xFFFF) {
        return tarvo::unexpected(std::string("register values must be in 0..=65535"));
      }
      registers.values.push_back(static_cast<std::uint16_t>(*u));
    }
    return AreaValues{std::move(registers)};
  }
  return tarvo::unexpected(std::string("only coils and holding registers are writable"));
}

// Gives, for example, {"type":"bits","values":[true,false]} or
// {"type":"registers","values":[7,65535]}.
std::string area_values_json(const AreaValues& values) {
  std::string out;
  json::JsonWriter w(out, json::JsonLayout::Compact);
  w.begin_object();
  w.key("type");
  if (const auto* bits = std::get_if<AreaValues::Bits>(&values.value)) {
    w.write_string("bits");
    w.key("values");
    w.begin_array();
    for (const bool b : bits->values) w.write_bool(b);
  } else {
    w.write_string("registers");
    w.key("values");
    w.begin_array();
    for (const std::uint16_t r : std::get<AreaValues::Registers>(values.value).values) {
      w.write_u64(r);
    }
  }
  w.end_array();
  w.end_object();
  return out;
}

asio::awaitable<void> read_device(std::shared_ptr<AppState> state,
                                  tarvo::shell::Invocation invocation) {
  auto dto =
      tarvo::shell::take_arg(invocation.command, invocation.args, "command", read_device_dto);
  if (rejected(invocation.reply, dto)) co_return;
  auto area = tarvo::quelta::parse_data_area(dto->area);
  if (rejected(invocation.reply, area)) co_return;
  // The state is moved into the look-up and is not used again by this command.
  auto runtime = co_await running_runtime(std::move(state), dto->device_id);
  if (rejected(invocation.reply, runtime)) co_return;
  auto points =
      (*runtime)->read_points(dto->device_id, dto->unit_id, *area, dto->address, dto->quantity);
  if (!points) {
    // The runtime's error is turned into text with fmt_runtime_error before it reaches the page.
    invocation.reply.reject(tarvo::quelta::fmt_runtime_error(points.error()));
    co_return;
  }
  invocation.reply.resolve_json(area_values_json(*points));
}

asio::awaitable<void> write_device(std::shared_ptr<AppState> state,
                                   tarvo::shell::Invocation invocation) {
  auto dto =
      tarvo::shell::take_arg(invocation.command, invocation.args, "command", write_device_dto);
  if (rejected(invocation.reply, dto)) co_return;
  auto area = tarvo::quelta::parse_data_area(dto->area);
  if (rejected(invocation.reply, area)) co_return;
  // The values are checked before any lock is taken, so bad values are
  // reported whether or not the device runs.
  auto values = values_for_area(*area, dto->values);
  if (rejected(invocation.reply, values)) co_return;
  auto runtime = co_await running_runtime(std::move(state), dto->device_id);
  if (rejected(invocation.reply, runtime)) co_return;
  // The already converted values are passed, so the runtime receives bits or registers, not JSON.
  auto written =
      (*runtime)->write_points(dto->device_id, dto->unit_id, *area, dto->address, *values);
  if (!written) {
    invocation.reply.reject(tarvo::quelta::fmt_runtime_error(written.error()));
    co_return;
  }
  invocation.reply.resolve_null();
}

}  // namespace quelta::app
