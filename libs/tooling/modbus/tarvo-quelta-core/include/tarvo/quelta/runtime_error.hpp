#pragma once
// The runtime's one error type; its text reaches the user interface.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tarvo/modbus/server_error.hpp"
#include "tarvo/quelta/project_error.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::quelta {

// The alternatives are in the order of Kind, so that kind() is the index.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    Project,           // the project check failed: the ProjectError's own text
    Server,            // a server or transport failed: the inner text
    InvalidOperation,  // "invalid Quelta runtime operation: {}"
    DeviceFailure,     // "device '{}' failed: {}"
  };

  struct InvalidOperation {
    std::string text;
    bool operator==(const InvalidOperation&) const = default;
  };
  struct DeviceFailure {
    std::string device_id;
    std::string error;
    bool operator==(const DeviceFailure&) const = default;
  };

  using Variant =
      std::variant<ProjectError, tarvo::modbus::ServerError, InvalidOperation, DeviceFailure>;

  Variant value = InvalidOperation{};

  Kind kind() const { return static_cast<Kind>(value.index()); }

  static RuntimeError from_project(ProjectError error) { return {std::move(error)}; }
  static RuntimeError from_server(tarvo::modbus::ServerError error) { return {std::move(error)}; }
  static RuntimeError from_transport(tarvo::transport::TransportError error) {
    return from_server(tarvo::modbus::ServerError::from_transport(std::move(error)));
  }
  static RuntimeError invalid_operation(std::string text) {
    return {InvalidOperation{std::move(text)}};
  }
  static RuntimeError device_failure(std::string device_id, std::string error) {
    return {DeviceFailure{std::move(device_id), std::move(error)}};
  }

  std::string message() const;

  bool operator==(const RuntimeError&) const = default;
};

// The one-line text of the error, as the page receives it.
std::string fmt_runtime_error(const RuntimeError& error);

}  // namespace tarvo::quelta
