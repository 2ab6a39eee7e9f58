#include "tarvo/core/endpoint.hpp"

#include "tarvo/core/text.hpp"

#include <arpa/inet.h>
#include <unicode/ucasemap.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvo::core {

namespace {

constexpr std::string_view kSeparator = "://";

// Full Unicode lower case in the root locale: "TCP" becomes "tcp", while
// "SERİAL" becomes "seri̇al" (U+0130 lower-cases to i + U+0307) and so
// matches no scheme.
std::string unicode_lower(std::string_view s) {
  // Lets the unique_ptr release the ICU case map through ucasemap_close.
  struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  // Opened once, on the first call, in the root locale with no options. If opening fails the
  // pointer is null, the loop below never runs, and the text comes back unchanged.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> case_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  if (s.empty()) {
    return {};
  }
  // Lower-casing can lengthen UTF-8: U+0130 takes two bytes and lowers to i plus U+0307, three
  // bytes. Three bytes per input byte plus four is a first guess; on overflow ICU reports the
  // needed length n, and the single retry uses n + 1 bytes.
  std::string out(s.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2 && case_map; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n =
        ucasemap_utf8ToLower(case_map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                             s.data(), static_cast<std::int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_SUCCESS(status)) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    // Any other ICU error ends the attempts at once.
    break;
  }
  // ICU refused the text (ill-formed UTF-8): keep it as given; it matches no scheme.
  return std::string(s);
}

// One accepted spelling and the scheme it selects; several spellings may select the same scheme.
struct SchemeRow {
  std::string_view text;
  EndpointScheme scheme;
};

// Compared against the lower-cased scheme in order. "com" is a second spelling of serial, so it
// prints back as "serial".
constexpr std::array<SchemeRow, 6> kAcceptedSchemes{{
    {"tcp", EndpointScheme::Tcp},
    {"udp", EndpointScheme::Udp},
    {"serial", EndpointScheme::Serial},
    {"com", EndpointScheme::Serial},
    {"can", EndpointScheme::Can},
    {"slcan", EndpointScheme::Slcan},
}};

// Wraps text as an InvalidEndpoint error; endpoint_error_message adds the prefix later.
tarvo::unexpected<EndpointError> invalid(std::string text) {
  return tarvo::unexpected(EndpointError{EndpointError::Kind::InvalidEndpoint, std::move(text)});
}

// Optional leading "+", then decimal digits only, at most 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  // from_chars into uint16_t rejects 65536 and above as out of range, and it accepts no sign or
  // leading blank, so "++1" and " 502" fail. The end check rejects trailing bytes: "5o2" reads
  // only 5. Leading zeros pass, so "00502" gives 502.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

// Pieces split on "&", each at its first "="; pieces without "=" are ignored and
// a later key replaces an earlier one. Gives whether a piece was multicast=true.
bool read_query(std::string_view query, std::map<std::string, std::string>& params) {
  // Set by any multicast=true piece, even when a later multicast piece replaces the stored value.
  bool multicast = false;
  while (true) {
    std::size_t amp = query.find('&');
    // When no "&" is left, amp is npos and the piece is the whole remainder. Example:
    // "a=1&&b&c=x=y&a=2" drops the empty piece and "b", and leaves {a: 2, c: x=y}.
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      if (key == "multicast" && value == "true") {
        multicast = true;
      }
      params.insert_or_assign(std::string(key), std::string(value));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return multicast;
}

// inet_pton takes the host as a C string, accepts only numeric forms, and returns 1 on success.
bool is_ipv4_literal(const std::string& host, in_addr& out) {
  return ::inet_pton(AF_INET, host.c_str(), &out) == 1;
}

bool is_ipv6_literal(const std::string& host, in6_addr& out) {
  return ::inet_pton(AF_INET6, host.c_str(), &out) == 1;
}

}  // namespace

// The canonical spelling used when printing; a value outside the enum falls back to "tcp".
std::string_view scheme_text(EndpointScheme scheme) {
  switch (scheme) {
    case EndpointScheme::Tcp:
      return "tcp";
    case EndpointScheme::Udp:
      return "udp";
    case EndpointScheme::Serial:
      return "serial";
    case EndpointScheme::Can:
      return "can";
    case EndpointScheme::Slcan:
      return "slcan";
  }
  return "tcp";
}

// Each kind gets its own prefix; an unknown kind gives the bare text.
std::string endpoint_error_message(const EndpointError& error) {
  switch (error.kind) {
    case EndpointError::Kind::InvalidEndpoint:
      return fmt::format("invalid endpoint URI: {}", error.text);
    case EndpointError::Kind::UnsupportedProtocol:
      return fmt::format("unsupported protocol: {}", error.text);
  }
  return error.text;
}

// Used for serial, can and slcan. The path is everything before the first "?", kept as is even
// when empty or containing ":" or "://". The port is not set here.
Endpoint parse_path_endpoint(EndpointScheme scheme, std::string_view rest) {
  Endpoint ep;
  ep.scheme = scheme;
  std::size_t q = rest.find('?');
  ep.host_or_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    // A "multicast" key here is only a parameter.
    read_query(rest.substr(q + 1), ep.params);
  }
  return ep;
}

Result<Endpoint, EndpointError> parse_endpoint(std::string_view uri) {
  // The error texts below quote this trimmed text, not the caller's input.
  std::string_view text = trim_unicode_white_space(uri);
  std::size_t sep = text.find(kSeparator);
  if (sep == std::string_view::npos) {
    return invalid(fmt::format("missing '://' in URI: {}", text));
  }
  // Only the scheme is lower-cased; host, path and query keep their case. An unknown scheme is
  // reported in lower case, and as empty text for "://h:1".
  std::string scheme_lower = unicode_lower(text.substr(0, sep));
  const SchemeRow* row = nullptr;
  for (const SchemeRow& r : kAcceptedSchemes) {
    if (r.text == scheme_lower) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    return tarvo::unexpected(
        EndpointError{EndpointError::Kind::UnsupportedProtocol, std::move(scheme_lower)});
  }
  std::string_view rest = text.substr(sep + kSeparator.size());
  if (row->scheme != EndpointScheme::Tcp && row->scheme != EndpointScheme::Udp) {
    return parse_path_endpoint(row->scheme, rest);
  }

  // The query is cut off first, so a colon inside it never counts: "h?a=b:1" has no port.
  std::size_t q = rest.find('?');
  std::string_view authority = rest.substr(0, q);
  // The last colon separates the port. "::1:502" gives host "::1" and port 502, and "a:b:7" gives
  // host "a:b".
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return invalid(fmt::format("missing port in URL: {}", rest));
  }
  std::string_view port_text = authority.substr(colon + 1);
  Endpoint ep;
  ep.scheme = row->scheme;
  // The port is checked before any bracket, so "[::1:x" reports the port "x" rather than the
  // brackets.
  if (!parse_port(port_text, ep.port)) {
    return invalid(fmt::format("invalid port: {}", port_text));
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) {
    ep.host_or_path = "0.0.0.0";
  } else if (host.front() == '[' || host.back() == ']') {
    // A bracket at either end needs one at both ends, so a lone "[" fails. Exactly one pair is
    // stripped: "[]" leaves an empty host, and "[[x]]" leaves "[x]".
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
      return invalid(fmt::format("unmatched IPv6 brackets in URL: {}", rest));
    }
    ep.host_or_path = std::string(host.substr(1, host.size() - 2));
  } else {
    ep.host_or_path = std::string(host);
  }
  if (q != std::string_view::npos) {
    // Only tcp and udp take the multicast flag from the query.
    ep.multicast = read_query(rest.substr(q + 1), ep.params);
  }
  return ep;
}

std::string format_endpoint(const Endpoint& ep) {
  std::string out;
  bool host_scheme = ep.scheme == EndpointScheme::Tcp || ep.scheme == EndpointScheme::Udp;
  if (host_scheme) {
    const std::string& host = ep.host_or_path;
    in6_addr v6{};
    out = fmt::format("{}://", scheme_text(ep.scheme));
    if (host.empty()) {
      out += "0.0.0.0";
    } else if (is_ipv6_literal(host, v6) || host.front() == '[' || host.back() == ']') {
      // A host that begins or ends with a bracket is bracketed too, so that
      // reading the text back strips exactly the brackets added here.
      out += fmt::format("[{}]", host);
    } else {
      out += host;
    }
    // The port follows the last colon, so an unbracketed host such as "a:b" still reads back
    // unchanged.
    out += fmt::format(":{}", ep.port);
  } else {
    out = fmt::format("{}://{}", scheme_text(ep.scheme), ep.host_or_path);
  }

  // The flag is printed first and only for tcp and udp. On a path scheme, a multicast entry prints
  // as an ordinary parameter.
  bool multicast_pair = host_scheme && ep.multicast;
  char joiner = '?';
  if (multicast_pair) {
    out += "?multicast=true";
    joiner = '&';
  }
  // Parameters come out in std::map key order, which is byte order. A stored "multicast" entry is
  // skipped when the flag was printed, so a stored "false" beside a set flag disappears.
  for (const auto& [key, value] : ep.params) {
    if (multicast_pair && key == "multicast") {
      continue;
    }
    out += joiner;
    out += key;
    out += '=';
    out += value;
    joiner = '&';
  }
  return out;
}

// The family field decides how storage is read; any family other than AF_INET6 is read as IPv4.
// The port is held in network byte order.
std::uint16_t SocketAddr::port() const {
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// Only numeric literals pass; names, "%" scope suffixes and bracketed text are refused. The scheme
// is not consulted.
Result<SocketAddr, EndpointError> endpoint_socket_addr(const Endpoint& endpoint) {
  SocketAddr out;
  // inet_pton needs a terminated string; a host with an embedded NUL is no literal.
  const std::string& host = endpoint.host_or_path;
  if (host.find('\0') == std::string::npos) {
    in_addr v4{};
    in6_addr v6{};
    if (is_ipv4_literal(host, v4)) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(endpoint.port);
      sin->sin_addr = v4;
      out.length = sizeof(sockaddr_in);
      return out;
    }
    if (is_ipv6_literal(host, v6)) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(endpoint.port);
      sin6->sin6_addr = v6;
      // Flow label and scope id are zeroed, so a link-local address carries no interface.
      sin6->sin6_flowinfo = 0;
      sin6->sin6_scope_id = 0;
      out.length = sizeof(sockaddr_in6);
      return out;
    }
  }
  // Reached for every host that is not a literal; the message quotes the host as stored.
  return invalid(fmt::format("cannot parse IP: {}", host));
}

}  // namespace tarvo::core
