/*
 * Opens a byte-stream transport for a parsed endpoint: open_transport validates the configuration,
 * then dispatches on the scheme. TCP uses a literal address, or resolves the name on the blocking
 * pool and tries each address in turn. UDP binds a wildcard socket of the remote's family and
 * connects it. Serial merges the endpoint's query parameters into the settings, checks them again
 * and then opens the port. CAN schemes are refused before anything is opened.
 */
#include "tarvo/transport/open.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tarvo/async/blocking.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/transport/endpoint.hpp"
#include "tarvo/transport/serial_params.hpp"
#include "tarvo/transport/serial_port.hpp"
#include "tarvo/transport/udp.hpp"

namespace tarvo::transport {

namespace {

// Failed lookups, empty lookups and failed UDP connects are all reported under the
// ConnectionRefused kind, with the reason in the text.
TransportError refused(std::string text) {
  return TransportError::with_text(TransportErrorKind::ConnectionRefused, std::move(text));
}

// rc is getaddrinfo's return value, and saved_errno matters only when rc is EAI_SYSTEM; addresses
// holds only the IPv4 and IPv6 results, in the resolver's order.
struct Lookup {
  int rc = 0;
  int saved_errno = 0;
  std::vector<SocketAddr> addresses;
};

// getaddrinfo blocks: it runs on the blocking pool.
Lookup resolve(std::string host, std::uint16_t port) {
  // Asking only for TCP stream sockets keeps each address from coming back once per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // The port goes in as decimal text, e.g. 502 becomes "502".
  std::string service = std::to_string(port);
  Lookup out;
  out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (out.rc != 0) {
    // errno is read at once, before any other call can change it.
    out.saved_errno = errno;
    return out;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Other families are skipped, so a name that resolves only to them leaves addresses empty.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<socklen_t>(ai->ai_addrlen);
    out.addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string lookup_error_text(const Lookup& l) {
  // EAI_SYSTEM puts the reason in errno, so the system's text is used; every other code has the
  // resolver's own text.
  if (l.rc == EAI_SYSTEM) return core::os_error_text(l.saved_errno);
  return ::gai_strerror(l.rc);
}

asio::awaitable<Result<Transport, TransportError>> open_tcp_client(async::Runtime& runtime,
                                                                   Endpoint endpoint,
                                                                   TcpConfig config,
                                                                   CaptureHubPtr capture) {
  std::vector<SocketAddr> addresses;
  // A literal address skips DNS and gives exactly one candidate.
  if (auto literal = core::endpoint_socket_addr(endpoint)) {
    addresses.push_back(*literal);
  } else {
    // A named job: g++ 12 mishandles a lambda temporary inside a co_await expression.
    auto job = [host = endpoint.host_or_path, port = endpoint.port] { return resolve(host, port); };
    // The job owns copies of the host and port, and runs on the blocking pool, so the worker is
    // not held up by getaddrinfo.
    auto found = co_await async::run_blocking(runtime, std::move(job));
    if (found.rc != 0) {
      co_return unexpected(
          refused(fmt::format("DNS lookup for {}:{} failed: {}", endpoint.host_or_path,
                              endpoint.port, lookup_error_text(found))));
    }
    if (found.addresses.empty()) {
      co_return unexpected(refused(
          fmt::format("no addresses resolved for {}:{}", endpoint.host_or_path, endpoint.port)));
    }
    addresses = std::move(found.addresses);
  }

  std::optional<TransportError> last;
  // Addresses are tried in order and the first connect that succeeds wins; addresses is never
  // empty here, so if every attempt fails, last holds the final failure.
  for (const auto& address : addresses) {
    auto connected = co_await connect_tcp(address, config);
    if (!connected) {
      last = std::move(connected.error());
      continue;
    }
    auto wrapped = wrap_tcp_stream(std::move(*connected), endpoint, config);
    // A stream that connected but could not be wrapped ends the open at once; the remaining
    // addresses are not tried.
    if (!wrapped) co_return unexpected(wrapped.error());
    co_return make_tcp_transport(std::move(*wrapped), std::move(capture));
  }
  co_return unexpected(std::move(*last));
}

asio::awaitable<Result<Transport, TransportError>> open_udp(Endpoint remote, UdpConfig config,
                                                            CaptureHubPtr capture) {
  // Unlike TCP, no name is looked up: an endpoint that the core cannot turn into a socket address
  // is refused with its endpoint error.
  auto remote_addr = core::endpoint_socket_addr(remote);
  if (!remote_addr) co_return unexpected(TransportError::from_endpoint_error(remote_addr.error()));
  Endpoint local;
  local.scheme = core::EndpointScheme::Udp;
  // The wildcard address of the remote's family with port 0 lets the system pick the interface and
  // a free port.
  local.host_or_path = remote_addr->is_v6() ? "::" : "0.0.0.0";
  local.port = 0;
  auto executor = co_await asio::this_coro::executor;
  auto bound = bind_udp(executor, local, config);
  if (!bound) co_return unexpected(bound.error());
  // Connecting a UDP socket fixes its peer: sends go to remote_addr, and datagrams from other
  // sources are not delivered.
  if (::connect(bound->socket.native_handle(), remote_addr->data(), remote_addr->length) != 0) {
    co_return unexpected(
        refused(fmt::format("UDP connect to {} failed: {}", socket_addr_text(*remote_addr),
                            core::os_error_text(errno))));
  }
  // The remote address names the transport: it is the one peer it talks to.
  co_return make_udp_transport(std::move(bound->socket), *remote_addr, true, std::nullopt,
                               std::move(capture));
}

asio::awaitable<Result<Transport, TransportError>> open_serial(async::Runtime& runtime,
                                                               Endpoint endpoint,
                                                               TransportConfig config,
                                                               CaptureHubPtr capture,
                                                               LineClaimsPtr lines) {
  // Query parameters override the configured serial settings key by key; a refused value ends the
  // open before the port is touched.
  auto effective = apply_serial_params(config.serial, endpoint.params);
  if (!effective) co_return unexpected(effective.error());
  // A baud rate of 0 hangs the line up and a read time-out of 0 makes the
  // serial server spin; the query is applied after the settings check, so
  // check the effective settings once more before touching the port.
  if (auto valid = validate_serial_config(*effective); !valid) co_return unexpected(valid.error());

  const std::string& path = endpoint.host_or_path;
  // Only the line settings reach the port; the read time-out travels in effective to the
  // transport.
  SerialLineSettings line{effective->baud, effective->data_bits, effective->parity,
                          effective->stop_bits, effective->flow_control};
  // A null lines is allowed: SerialPort::open then keeps the claim in a LineClaims of its own.
  auto port = SerialPort::open(path, line, std::move(lines));
  if (!port) {
    // The port's reason follows the path, e.g. "open /dev/ttyS0 failed: Unable to acquire
    // exclusive lock on serial port".
    co_return unexpected(TransportError::with_text(
        TransportErrorKind::SerialOpen, fmt::format("open {} failed: {}", path, port.error())));
  }
  auto executor = co_await asio::this_coro::executor;
  co_return make_serial_transport(runtime, executor, std::move(*port), path, std::move(*effective),
                                  config.shutdown_timeout, std::move(capture));
}

}  // namespace

asio::awaitable<Result<Transport, TransportError>> open_transport(async::Runtime& runtime,
                                                                  Endpoint endpoint,
                                                                  TransportConfig config,
                                                                  CaptureHubPtr capture,
                                                                  LineClaimsPtr lines) {
  // The whole configuration is checked first, so an invalid one fails even for a CAN endpoint.
  if (auto valid = validate_transport_config(config); !valid) co_return unexpected(valid.error());
  switch (endpoint.scheme) {
    case core::EndpointScheme::Tcp: {
      auto r =
          co_await open_tcp_client(runtime, std::move(endpoint), config.tcp, std::move(capture));
      co_return r;
    }
    case core::EndpointScheme::Udp: {
      auto r = co_await open_udp(std::move(endpoint), config.udp, std::move(capture));
      co_return r;
    }
    case core::EndpointScheme::Serial: {
      auto r = co_await open_serial(runtime, std::move(endpoint), std::move(config),
                                    std::move(capture), std::move(lines));
      co_return r;
    }
    case core::EndpointScheme::Can:
    case core::EndpointScheme::Slcan:
      break;
  }
  // CAN endpoints parse, but nothing in this tree carries CAN frames: they are
  // refused here, before anything is opened. The text is the fixed message of
  // that refusal; the path it points to lies outside this system.
  co_return unexpected(TransportError::with_text(
      TransportErrorKind::UnsupportedProtocol,
      fmt::format("{} is frame-oriented; use the CanIo path instead of byte-stream Transport",
                  endpoint.scheme)));
}

}  // namespace tarvo::transport
