#pragma once
// The commands "read_device" and "write_device": a run of points of a
// started device, read or written straight in its store through the
// device's runtime.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quelta/app/app_state.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/quelta/area_values.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app {

// The argument "command" of "read_device".
struct ReadDeviceDto {
  std::string device_id;     // "deviceId"
  std::uint8_t unit_id = 0;  // "unitId"
  std::string area;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
};

// The argument "command" of "write_device"; the values stay JSON until the
// area says what they must be.
struct WriteDeviceDto {
  std::string device_id;
  std::uint8_t unit_id = 0;
  std::string area;
  std::uint16_t address = 0;
  std::vector<tarvo::json::JsonValue> values;
};

// Both records in object or array form, every field required, with the
// JSON reader's messages ("struct ReadDeviceDto", "u8", "u16", ...).
tarvo::Result<ReadDeviceDto, tarvo::json::JsonError> read_device_dto(
    const tarvo::json::JsonValue& value);
tarvo::Result<WriteDeviceDto, tarvo::json::JsonError> write_device_dto(
    const tarvo::json::JsonValue& value);

// The values of a write for `area`: booleans for coils ("coil values must
// be boolean"), unsigned integers up to 65535 for holding registers
// ("register values must be in 0..=65535"); the other two areas are refused
// without looking ("only coils and holding registers are writable").
tarvo::Result<tarvo::quelta::AreaValues, std::string> values_for_area(
    tarvo::quelta::DataArea area, const std::vector<tarvo::json::JsonValue>& values);

// {"type":"bits","values":[true,false]} or {"type":"registers","values":[0,65535]}.
std::string area_values_json(const tarvo::quelta::AreaValues& values);

// "read_device": answers the points as area_values_json.
asio::awaitable<void> read_device(std::shared_ptr<AppState> state,
                                  tarvo::shell::Invocation invocation);
// "write_device": answers null.
asio::awaitable<void> write_device(std::shared_ptr<AppState> state,
                                   tarvo::shell::Invocation invocation);

}  // namespace quelta::app
