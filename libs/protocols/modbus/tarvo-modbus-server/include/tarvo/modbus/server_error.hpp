#pragma once
// How a Modbus TCP session, a server or the serial-line server ends when it
// fails.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tarvo/core/duration.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::modbus {

struct ServerError {
  enum class Kind : std::uint8_t { Transport, Modbus, Idle };
  Kind kind = Kind::Transport;
  transport::TransportError transport;  // Transport
  ModbusError modbus;                   // Modbus
  core::Duration idle;                  // Idle: the time-out that passed

  static ServerError from_transport(transport::TransportError error) {
    ServerError e;
    e.kind = Kind::Transport;
    e.transport = std::move(error);
    return e;
  }
  static ServerError from_modbus(ModbusError error) {
    ServerError e;
    e.kind = Kind::Modbus;
    e.modbus = error;
    return e;
  }
  static ServerError idle_for(core::Duration timeout) {
    ServerError e;
    e.kind = Kind::Idle;
    e.idle = timeout;
    return e;
  }

  // The inner error's message; Idle: "Modbus connection was idle for {}".
  std::string message() const;

  bool operator==(const ServerError&) const = default;
};

}  // namespace tarvo::modbus

template <>
struct fmt::formatter<tarvo::modbus::ServerError> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const tarvo::modbus::ServerError& e, FormatContext& ctx) const {
    std::string text = e.message();
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
