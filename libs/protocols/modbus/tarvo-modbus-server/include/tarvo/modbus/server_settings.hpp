#pragma once
// The settings of the two Modbus servers, their defaults and their checks.
// Every failure is TransportError InvalidConfiguration; each check reports
// the first rule that fails.

#include <cstdint>

#include "tarvo/core/duration.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/modbus/serial_frame.hpp"
#include "tarvo/transport/config.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::modbus {

using core::Duration;
using transport::TransportError;

inline constexpr std::uint32_t kDefaultMaxConnections = 1024;

inline transport::TcpConfig default_server_tcp_config() {
  transport::TcpConfig tcp;
  tcp.max_connections = kDefaultMaxConnections;
  return tcp;
}

// The Modbus TCP server. The defaults are what the runtime uses: the TCP
// defaults with a limit of 1,024 connections, and 30 s to bring a request.
struct ModbusServerConfig {
  transport::TcpConfig tcp = default_server_tcp_config();
  // How long a session waits for the next complete request frame.
  Duration request_timeout = Duration::from_secs(30);
};

// The Modbus serial-line server: always one unit, never "any".
struct SerialServerConfig {
  SerialMode mode = SerialMode::Rtu;
  std::uint8_t unit_id = 1;  // 1..=247
  // RTU: the silence that ends a frame. ASCII: the silence between
  // characters after which an unfinished frame is dropped.
  Duration inter_frame_timeout = Duration::from_micros(4011);
};

// t3.5 at eleven bits per character: 38,500,000 / baud microseconds rounded
// up, fixed at 1,750 µs above 19,200 baud. `baud` must be non-zero.
Duration rtu_inter_frame_timeout(std::uint32_t baud);

// "RTU baud rate must be non-zero" before anything else, then
// validate_serial_server_config.
Result<SerialServerConfig, TransportError> rtu_serial_server_config(std::uint8_t unit_id,
                                                                    std::uint32_t baud);
// One second between characters; then validate_serial_server_config.
Result<SerialServerConfig, TransportError> ascii_serial_server_config(std::uint8_t unit_id);

// validate_tcp_config on tcp (its error unchanged), then a non-zero
// request_timeout ("Modbus request timeout must be non-zero").
Result<void, TransportError> validate_server_config(const ModbusServerConfig& config);
// unit_id in 1..=247, then a non-zero inter_frame_timeout.
Result<void, TransportError> validate_serial_server_config(const SerialServerConfig& config);

}  // namespace tarvo::modbus
