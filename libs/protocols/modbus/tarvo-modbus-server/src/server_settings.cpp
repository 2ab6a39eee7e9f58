/*
 * Derives the serial-line defaults from the baud rate or the mode, and checks both server
 * configurations, each returning the first failed rule as InvalidConfiguration or the TCP check's
 * own error.
 */
#include "tarvo/modbus/server_settings.hpp"

namespace tarvo::modbus {

Duration rtu_inter_frame_timeout(std::uint32_t baud) {
  if (baud > 19'200) {
    return Duration::from_micros(1'750);
  }
  // Adding baud minus one rounds up: 9,600 baud gives 38,509,599 / 9,600 = 4,011 µs, the struct's
  // default; 19,200 baud gives 2,006 µs.
  std::uint64_t micros = (38'500'000ULL + baud - 1) / baud;
  return Duration::from_micros(micros);
}

Result<SerialServerConfig, TransportError> rtu_serial_server_config(std::uint8_t unit_id,
                                                                    std::uint32_t baud) {
  // This is checked first because rtu_inter_frame_timeout divides by baud.
  if (baud == 0) {
    return unexpected(TransportError::invalid_configuration("RTU baud rate must be non-zero"));
  }
  SerialServerConfig config{SerialMode::Rtu, unit_id, rtu_inter_frame_timeout(baud)};
  auto ok = validate_serial_server_config(config);
  if (!ok) {
    return unexpected(ok.error());
  }
  return config;
}

Result<SerialServerConfig, TransportError> ascii_serial_server_config(std::uint8_t unit_id) {
  SerialServerConfig config{SerialMode::Ascii, unit_id, Duration::from_secs(1)};
  auto ok = validate_serial_server_config(config);
  if (!ok) {
    return unexpected(ok.error());
  }
  return config;
}

Result<void, TransportError> validate_server_config(const ModbusServerConfig& config) {
  auto tcp = transport::validate_tcp_config(config.tcp);
  if (!tcp) {
    // The TCP error is passed on unchanged, and the request timeout is only checked once the TCP
    // check passes.
    return tcp;
  }
  if (config.request_timeout.is_zero()) {
    return unexpected(
        TransportError::invalid_configuration("Modbus request timeout must be non-zero"));
  }
  return {};
}

Result<void, TransportError> validate_serial_server_config(const SerialServerConfig& config) {
  // Unit 0 is refused; on the serial line it is the broadcast address.
  if (config.unit_id < 1 || config.unit_id > kMaxSerialUnitId) {
    return unexpected(
        TransportError::invalid_configuration("server unit identifier must be in 1..=247"));
  }
  if (config.inter_frame_timeout.is_zero()) {
    return unexpected(
        TransportError::invalid_configuration("serial inter-frame timeout must be non-zero"));
  }
  return {};
}

}  // namespace tarvo::modbus
