#pragma once
// Endpoint parsing with transport errors: the endpoint grammar lives in the
// core library; these wrap its refusals as InvalidEndpoint / UnsupportedProtocol.

#include <string_view>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::transport {

using core::Endpoint;
using core::EndpointScheme;
using core::SocketAddr;

Result<Endpoint, TransportError> parse_endpoint(std::string_view uri);
Result<SocketAddr, TransportError> endpoint_socket_addr(const Endpoint& endpoint);

}  // namespace tarvo::transport
