#pragma once
// All settings of one byte transport, with their defaults and the checks a
// configuration must pass before anything is opened. Each check reports the
// first rule that fails, as InvalidConfiguration.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarvo/core/duration.hpp"
#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::transport {

using core::Duration;

// Only checked; nothing in the system retries by it.
struct ReconnectPolicy {
  Duration min_delay = Duration::from_millis(100);
  Duration max_delay = Duration::from_secs(30);
  std::uint32_t max_attempts = 10;
  bool enabled = true;

  friend bool operator==(const ReconnectPolicy&, const ReconnectPolicy&) = default;
};

struct TcpConfig {
  std::optional<std::size_t> send_buffer_size;     // SO_SNDBUF when present
  std::optional<std::size_t> recv_buffer_size;     // SO_RCVBUF when present
  std::optional<std::uint32_t> keepalive_retries;  // TCP_KEEPCNT
  std::optional<std::uint32_t> max_connections;    // simultaneous connections of a listener
  Duration connect_timeout = Duration::from_secs(10);
  ReconnectPolicy reconnect;
  std::optional<Duration> read_timeout;                                  // one read of a connection
  std::optional<Duration> write_timeout;                                 // writing one reply
  std::optional<Duration> keepalive_time;                                // TCP_KEEPIDLE
  std::optional<Duration> keepalive_interval = Duration::from_secs(60);  // TCP_KEEPINTVL
  bool nodelay = true;                                                   // TCP_NODELAY

  friend bool operator==(const TcpConfig&, const TcpConfig&) = default;
};

struct UdpConfig {
  std::optional<std::size_t> send_buffer_size;  // SO_SNDBUF
  std::optional<std::size_t> recv_buffer_size;  // SO_RCVBUF
  std::optional<std::uint32_t> multicast_ttl;   // IP_MULTICAST_TTL / IPV6_MULTICAST_HOPS
  // Carried with the settings but applied by no operation.
  std::optional<Duration> read_timeout;
  bool broadcast = false;      // SO_BROADCAST
  bool multicast_loop = true;  // IP_MULTICAST_LOOP / IPV6_MULTICAST_LOOP

  friend bool operator==(const UdpConfig&, const UdpConfig&) = default;
};

struct SerialConfig {
  Duration read_timeout = Duration::from_secs(1);   // one serial read
  Duration write_timeout = Duration::from_secs(5);  // checked only
  ReconnectPolicy reconnect;
  std::optional<Duration> rts_delay;  // pause after raising RTS, before writing
  std::uint32_t baud = 9600;
  std::uint8_t stop_bits = 1;     // 1 or 2
  std::uint8_t parity = 0;        // 0 none, 1 even, 2 odd
  std::uint8_t flow_control = 0;  // 0 none, 1 hardware (RTS/CTS), 2 software (XON/XOFF)
  // Present: RTS is raised before each write and dropped after it.
  std::optional<bool> rts_control;
  std::uint8_t data_bits = 8;  // 5 to 8

  friend bool operator==(const SerialConfig&, const SerialConfig&) = default;
};

struct TransportConfig {
  TcpConfig tcp;
  UdpConfig udp;
  // Must equal tcp.connect_timeout; set both through with_connect_timeout or with_tcp.
  Duration connect_timeout = Duration::from_secs(10);
  Duration shutdown_timeout = Duration::from_secs(5);
  SerialConfig serial;
  std::size_t read_buffer_size = 65536;
  std::size_t max_message_size = 16 * 1024 * 1024;
  core::Endpoint endpoint;

  TransportConfig() = default;
  explicit TransportConfig(core::Endpoint ep) : endpoint(std::move(ep)) {}

  // Sets the top-level and the TCP connect time-out together.
  TransportConfig& with_connect_timeout(Duration d) {
    connect_timeout = d;
    tcp.connect_timeout = d;
    return *this;
  }
  // Replaces the TCP settings and takes over their connect time-out.
  TransportConfig& with_tcp(TcpConfig t) {
    tcp = std::move(t);
    connect_timeout = tcp.connect_timeout;
    return *this;
  }

  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

Result<void, TransportError> validate_transport_config(const TransportConfig& config);
Result<void, TransportError> validate_tcp_config(const TcpConfig& config);
Result<void, TransportError> validate_udp_config(const UdpConfig& config);
Result<void, TransportError> validate_serial_config(const SerialConfig& config);
Result<void, TransportError> validate_reconnect_policy(const ReconnectPolicy& policy);

}  // namespace tarvo::transport
