/*
 * Checks at compile time that each alternative sits at the index of its Kind, and builds the
 * message from whichever alternative is held.
 */
#include "tarvo/modbus/server_error.hpp"

#include "tarvo/core/variant.hpp"

namespace tarvo::modbus {

namespace {

using core::alternative_index;
using Variant = ServerError::Variant;
using Kind = ServerError::Kind;
// kind() casts the variant index straight to Kind, so reordering only the variant or only the enum
// fails here.
static_assert(alternative_index<transport::TransportError, Variant> ==
              std::size_t(Kind::Transport));
static_assert(alternative_index<ModbusError, Variant> == std::size_t(Kind::Modbus));
static_assert(alternative_index<ServerError::Idle, Variant> == std::size_t(Kind::Idle));

}  // namespace

std::string ServerError::message() const {
  return std::visit(
      core::Overloaded{
          [](const transport::TransportError& e) { return e.message(); },
          [](const ModbusError& e) { return e.message(); },
          [](const Idle& e) { return fmt::format("Modbus connection was idle for {}", e.timeout); },
      },
      value);
}

}  // namespace tarvo::modbus
