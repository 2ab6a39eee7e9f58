/*
 * Parses an endpoint URI with the core parser and turns a parse failure into a transport error.
 */
#include "tarvo/transport/endpoint.hpp"

namespace tarvo::transport {

Result<Endpoint, TransportError> parse_endpoint(std::string_view uri) {
  auto parsed = core::parse_endpoint(uri);
  if (!parsed) {
    return tarvo::unexpected(TransportError::from_endpoint_error(parsed.error()));
  }
  return std::move(*parsed);
}

}  // namespace tarvo::transport
