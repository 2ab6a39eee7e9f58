#pragma once
// Endpoint parsing with transport errors: the endpoint grammar lives in the
// core library; this wraps its refusals as InvalidEndpoint / UnsupportedProtocol.
// (core::endpoint_socket_addr is called directly and its error wrapped with
// TransportError::from_endpoint_error; a same-named wrapper here would make
// calls with a core::Endpoint ambiguous through argument-dependent look-up.)

#include <string_view>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::transport {

using core::Endpoint;
using core::EndpointScheme;

Result<Endpoint, TransportError> parse_endpoint(std::string_view uri);

}  // namespace tarvo::transport
