#pragma once
// Endpoint URIs: "scheme://host:port?query" for TCP and UDP,
// "scheme://path?query" for serial lines, CAN and serial-line CAN adapters.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarvo/core/result.hpp"

namespace tarvo::core {

enum class EndpointScheme : std::uint8_t {
  Tcp = 0,
  Udp = 1,
  Serial = 2,  // also read from "com"
  Can = 3,
  Slcan = 4,
};

// "tcp", "udp", "serial", "can", "slcan".
std::string_view scheme_text(EndpointScheme scheme);

struct Endpoint {
  // TCP/UDP: the host without IPv6 brackets; the other schemes: the path, verbatim.
  std::string host_or_path;
  // Sorted by key in byte order (std::string compares chars as unsigned).
  std::map<std::string, std::string> params;
  std::uint16_t port = 0;  // 0 for the path schemes
  bool multicast = false;  // only the host schemes set it
  EndpointScheme scheme = EndpointScheme::Tcp;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Why a URI was refused. The transport layer wraps it into its own error
// (InvalidEndpoint or UnsupportedProtocol with the same text).
struct EndpointError {
  enum class Kind : std::uint8_t {
    InvalidEndpoint,      // text: e.g. "missing port in URL: {}"
    UnsupportedProtocol,  // text: the lower-cased scheme
  };
  Kind kind = Kind::InvalidEndpoint;
  std::string text;

  friend bool operator==(const EndpointError&, const EndpointError&) = default;
};

// "invalid endpoint URI: {}" or "unsupported protocol: {}".
std::string endpoint_error_message(const EndpointError& error);

Result<Endpoint, EndpointError> parse_endpoint(std::string_view uri);

// The tail of parse_endpoint for Serial, Can and Slcan: `rest` is the text after "://".
Endpoint parse_path_endpoint(EndpointScheme scheme, std::string_view rest);

// The text form: "tcp://127.0.0.1:502", "udp://[::1]:5020?multicast=true",
// "serial:///dev/ttyUSB0?baud=19200".
std::string format_endpoint(const Endpoint& endpoint);

// An IPv4 or IPv6 socket address (port in host byte order through port()).
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool is_v6() const { return storage.ss_family == AF_INET6; }
  std::uint16_t port() const;
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The host must be an IPv4 or IPv6 literal (no brackets, no zone); names are
// never resolved here. Failure: InvalidEndpoint "cannot parse IP: {}".
// Transport code wraps the refusal with TransportError::from_endpoint_error.
Result<SocketAddr, EndpointError> endpoint_socket_addr(const Endpoint& endpoint);

}  // namespace tarvo::core

template <>
struct fmt::formatter<tarvo::core::EndpointScheme> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(tarvo::core::EndpointScheme s, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(tarvo::core::scheme_text(s).data(), tarvo::core::scheme_text(s).size()),
        ctx);
  }
};

template <>
struct fmt::formatter<tarvo::core::Endpoint> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const tarvo::core::Endpoint& e, FormatContext& ctx) const {
    std::string text = tarvo::core::format_endpoint(e);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
