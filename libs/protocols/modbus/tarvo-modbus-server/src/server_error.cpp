#include "tarvo/modbus/server_error.hpp"

namespace tarvo::modbus {

std::string ServerError::message() const {
  switch (kind) {
    case Kind::Transport:
      return transport.message();
    case Kind::Modbus:
      return modbus.message();
    case Kind::Idle:
      return fmt::format("Modbus connection was idle for {}", idle);
  }
  return {};
}

}  // namespace tarvo::modbus
