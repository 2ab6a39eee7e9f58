/*
 * Checks transport settings before anything is opened. The first rule broken gives
 * InvalidConfiguration with a fixed text. validate_transport_config applies the top-level rules,
 * then the TCP, UDP and serial checks, in that order, so only the first failure is reported. Both
 * the TCP and serial checks end with the reconnect-policy check.
 */
#include "tarvo/transport/config.hpp"

namespace tarvo::transport {

namespace {

tarvo::unexpected<TransportError> refuse(const char* text) {
  return tarvo::unexpected(TransportError::invalid_configuration(text));
}

// An absent size passes; only a size given explicitly as 0 is refused.
bool present_zero(const std::optional<std::size_t>& v) { return v.has_value() && *v == 0; }

}  // namespace

Result<void, TransportError> validate_transport_config(const TransportConfig& config) {
  // The match rule comes first: a zero top-level time-out beside a non-zero TCP
  // one is a mismatch, not a zero time-out.
  if (config.connect_timeout != config.tcp.connect_timeout) {
    return refuse(
        "top-level and TCP connect timeouts must match; use with_connect_timeout or with_tcp");
  }
  if (config.connect_timeout.is_zero()) {
    return refuse("connect timeout must be non-zero");
  }
  if (config.read_buffer_size == 0) {
    return refuse("read buffer size must be non-zero");
  }
  if (config.max_message_size == 0) {
    return refuse("maximum message size must be non-zero");
  }
  if (config.shutdown_timeout.is_zero()) {
    return refuse("shutdown timeout must be non-zero");
  }
  // The nested checks run only once every top-level rule passes, and their error is passed up
  // unchanged.
  if (auto r = validate_tcp_config(config.tcp); !r) {
    return r;
  }
  if (auto r = validate_udp_config(config.udp); !r) {
    return r;
  }
  return validate_serial_config(config.serial);
}

Result<void, TransportError> validate_tcp_config(const TcpConfig& config) {
  if (config.connect_timeout.is_zero()) {
    return refuse("TCP connect timeout must be non-zero");
  }
  if (present_zero(config.send_buffer_size) || present_zero(config.recv_buffer_size)) {
    return refuse("TCP socket buffer sizes must be non-zero");
  }
  // An absent limit passes; only an explicit 0 is refused.
  if (config.max_connections.has_value() && *config.max_connections == 0) {
    return refuse("TCP maximum connections must be non-zero");
  }
  return validate_reconnect_policy(config.reconnect);
}

Result<void, TransportError> validate_reconnect_policy(const ReconnectPolicy& policy) {
  // A zero minimum delay is accepted only when max_attempts is 0. For example, max_attempts 3 with
  // min_delay 0 is refused.
  if (policy.max_attempts != 0 && policy.min_delay.is_zero()) {
    return refuse("reconnect minimum delay must be non-zero");
  }
  // This check runs even when max_attempts is 0, so a min_delay of 5 s over a max_delay of 1 s
  // always fails.
  if (policy.min_delay > policy.max_delay) {
    return refuse("reconnect minimum delay exceeds maximum delay");
  }
  return {};
}

Result<void, TransportError> validate_udp_config(const UdpConfig& config) {
  if (present_zero(config.send_buffer_size) || present_zero(config.recv_buffer_size)) {
    return refuse("UDP socket buffer sizes must be non-zero");
  }
  return {};
}

Result<void, TransportError> validate_serial_config(const SerialConfig& config) {
  if (config.baud == 0) {
    return refuse("serial baud rate must be non-zero");
  }
  // Either zero time-out fails with the one shared text, which does not say which of the two was
  // zero.
  if (config.read_timeout.is_zero() || config.write_timeout.is_zero()) {
    return refuse("serial read and write timeouts must be non-zero");
  }
  return validate_reconnect_policy(config.reconnect);
}

}  // namespace tarvo::transport
