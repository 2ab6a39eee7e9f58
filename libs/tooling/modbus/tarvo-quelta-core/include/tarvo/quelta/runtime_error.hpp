#pragma once
// The runtime's one error type; its text reaches the user interface.

#include <cstdint>
#include <string>

#include "tarvo/modbus/server_error.hpp"
#include "tarvo/quelta/project_error.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::quelta {

struct RuntimeError {
  enum class Kind : std::uint8_t {
    Project,           // the project check failed: the ProjectError's own text
    Server,            // a server or transport failed: the inner text
    InvalidOperation,  // "invalid Quelta runtime operation: {}"
    DeviceFailure,     // "device '{}' failed: {}"
  };

  Kind kind = Kind::InvalidOperation;
  ProjectError project;               // Project
  tarvo::modbus::ServerError server;  // Server
  std::string device_id;              // DeviceFailure
  std::string text;  // InvalidOperation: the operation text; DeviceFailure: the error

  static RuntimeError from_project(ProjectError error);
  static RuntimeError from_server(tarvo::modbus::ServerError error);
  static RuntimeError from_transport(tarvo::transport::TransportError error);
  static RuntimeError invalid_operation(std::string text);
  static RuntimeError device_failure(std::string device_id, std::string error);

  std::string message() const;

  bool operator==(const RuntimeError&) const = default;
};

// The one-line text of the error, as the page receives it.
std::string fmt_runtime_error(const RuntimeError& error);

}  // namespace tarvo::quelta
