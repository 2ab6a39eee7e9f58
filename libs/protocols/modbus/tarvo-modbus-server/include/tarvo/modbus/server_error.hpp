#pragma once
// How a Modbus TCP session, a server or the serial-line server ends when it
// fails.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tarvo/core/duration.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::modbus {

// A transport or a Modbus failure, or a connection that stayed idle; the
// alternatives are in the order of Kind, so that kind() is the index.
struct ServerError {
  enum class Kind : std::uint8_t { Transport, Modbus, Idle };

  // No complete request came within the request time-out.
  struct Idle {
    core::Duration timeout;
    bool operator==(const Idle&) const = default;
  };

  using Variant = std::variant<transport::TransportError, ModbusError, Idle>;

  Variant value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  static ServerError from_transport(transport::TransportError error) { return {std::move(error)}; }
  static ServerError from_modbus(ModbusError error) { return {error}; }
  static ServerError idle_for(core::Duration timeout) { return {Idle{timeout}}; }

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
