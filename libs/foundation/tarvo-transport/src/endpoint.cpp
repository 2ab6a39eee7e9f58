#include "tarvo/transport/endpoint.hpp"

namespace tarvo::transport {

Result<Endpoint, TransportError> parse_endpoint(std::string_view uri) {
  auto parsed = core::parse_endpoint(uri);
  if (!parsed) {
    return tarvo::unexpected(TransportError::from_endpoint_error(parsed.error()));
  }
  return std::move(*parsed);
}

Result<SocketAddr, TransportError> endpoint_socket_addr(const Endpoint& endpoint) {
  auto addr = core::endpoint_socket_addr(endpoint);
  if (!addr) {
    return tarvo::unexpected(TransportError::from_endpoint_error(addr.error()));
  }
  return *addr;
}

}  // namespace tarvo::transport
