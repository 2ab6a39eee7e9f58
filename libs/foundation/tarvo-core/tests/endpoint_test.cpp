/*
 * Table tests for endpoint parsing, printing and socket-address conversion. Each accepted URI is
 * checked field by field, printed both with format_endpoint and with fmt, then parsed again. Each
 * refused URI must yield one exact error kind and text. The message prefixes and the literal-only
 * rule of endpoint_socket_addr are tested directly.
 */
#include "tarvo/core/endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvo::core {
namespace {

using Params = std::map<std::string, std::string>;

// One accepted URI, the fields parse_endpoint must produce from it, and the canonical text that
// must be printed.
struct ParseCase {
  std::string uri;
  EndpointScheme scheme;
  std::string host;
  std::uint16_t port;
  Params params;
  bool multicast;
  std::string printed;
  // Reading the printed text back gives the same Endpoint, except where the
  // text form deliberately folds something (see the cases).
  bool reparses_equal = true;
};

class EndpointParse : public ::testing::TestWithParam<ParseCase> {};

// Parse, print, reparse: the printed text must parse again, and printing that result must give the
// same text.
TEST_P(EndpointParse, FieldsAndTextForm) {
  const ParseCase& c = GetParam();
  auto parsed = parse_endpoint(c.uri);
  ASSERT_TRUE(parsed.has_value()) << endpoint_error_message(parsed.error());
  EXPECT_EQ(parsed->scheme, c.scheme);
  EXPECT_EQ(parsed->host_or_path, c.host);
  EXPECT_EQ(parsed->port, c.port);
  EXPECT_EQ(parsed->params, c.params);
  EXPECT_EQ(parsed->multicast, c.multicast);

  std::string printed = format_endpoint(*parsed);
  EXPECT_EQ(printed, c.printed);
  // The fmt formatter for Endpoint must match format_endpoint.
  EXPECT_EQ(fmt::format("{}", *parsed), c.printed);

  auto again = parse_endpoint(printed);
  ASSERT_TRUE(again.has_value()) << printed;
  if (c.reparses_equal) {
    EXPECT_EQ(*again, *parsed) << printed;
  }
  // The text form is a fixed point in every case.
  EXPECT_EQ(format_endpoint(*again), printed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointParse,
    ::testing::Values(
        // Trimmed and lower-cased scheme; the host keeps its case.
        ParseCase{"  TCP://127.0.0.1:502 \t",
                  EndpointScheme::Tcp,
                  "127.0.0.1",
                  502,
                  {},
                  false,
                  "tcp://127.0.0.1:502"},
        // Unicode white space (NBSP, ideographic space, NEL) is trimmed too.
        ParseCase{"\u00a0\u3000tcp://Host.Example:1\u0085",
                  EndpointScheme::Tcp,
                  "Host.Example",
                  1,
                  {},
                  false,
                  "tcp://Host.Example:1"},
        ParseCase{
            "tcp://:502", EndpointScheme::Tcp, "0.0.0.0", 502, {}, false, "tcp://0.0.0.0:502"},
        ParseCase{"tcp://[::1]:502", EndpointScheme::Tcp, "::1", 502, {}, false, "tcp://[::1]:502"},
        // Without brackets the last colon separates the port.
        ParseCase{"tcp://::1:502", EndpointScheme::Tcp, "::1", 502, {}, false, "tcp://[::1]:502"},
        ParseCase{
            "udp://[fe80::1]:0", EndpointScheme::Udp, "fe80::1", 0, {}, false, "udp://[fe80::1]:0"},
        ParseCase{"tcp://h:+502", EndpointScheme::Tcp, "h", 502, {}, false, "tcp://h:502"},
        ParseCase{"tcp://h:65535", EndpointScheme::Tcp, "h", 65535, {}, false, "tcp://h:65535"},
        ParseCase{"tcp://h:00502", EndpointScheme::Tcp, "h", 502, {}, false, "tcp://h:502"},
        // "[]" leaves an empty host, which prints as 0.0.0.0.
        ParseCase{"tcp://[]:7", EndpointScheme::Tcp, "", 7, {}, false, "tcp://0.0.0.0:7", false},
        // A host that still carries a bracket is bracketed again when printed.
        ParseCase{"tcp://[[x]]:7", EndpointScheme::Tcp, "[x]", 7, {}, false, "tcp://[[x]]:7"},
        ParseCase{"tcp://a:b:7", EndpointScheme::Tcp, "a:b", 7, {}, false, "tcp://a:b:7"},
        ParseCase{"tcp://h:502?x=1",
                  EndpointScheme::Tcp,
                  "h",
                  502,
                  {{"x", "1"}},
                  false,
                  "tcp://h:502?x=1"},
        ParseCase{"tcp://h:1?a=1&&b&c=x=y&a=2",
                  EndpointScheme::Tcp,
                  "h",
                  1,
                  {{"a", "2"}, {"c", "x=y"}},
                  false,
                  "tcp://h:1?a=2&c=x=y"},
        ParseCase{"tcp://h:1?=v&k=&?q=1",
                  EndpointScheme::Tcp,
                  "h",
                  1,
                  {{"", "v"}, {"k", ""}, {"?q", "1"}},
                  false,
                  "tcp://h:1?=v&?q=1&k="},
        // Keys are sorted in byte order: upper case before lower case, UTF-8 last.
        ParseCase{"udp://h:1?\u00e9=1&b=2&B=3",
                  EndpointScheme::Udp,
                  "h",
                  1,
                  {{"B", "3"}, {"b", "2"}, {"\u00e9", "1"}},
                  false,
                  "udp://h:1?B=3&b=2&\u00e9=1"},
        // The flag once set stays set; the stored entry is not printed beside it.
        ParseCase{"udp://239.0.0.1:5000?multicast=true&multicast=false",
                  EndpointScheme::Udp,
                  "239.0.0.1",
                  5000,
                  {{"multicast", "false"}},
                  true,
                  "udp://239.0.0.1:5000?multicast=true",
                  false},
        ParseCase{"udp://239.0.0.1:5000?z=1&multicast=true",
                  EndpointScheme::Udp,
                  "239.0.0.1",
                  5000,
                  {{"multicast", "true"}, {"z", "1"}},
                  true,
                  "udp://239.0.0.1:5000?multicast=true&z=1"},
        ParseCase{"udp://h:1?multicast=TRUE",
                  EndpointScheme::Udp,
                  "h",
                  1,
                  {{"multicast", "TRUE"}},
                  false,
                  "udp://h:1?multicast=TRUE"},
        ParseCase{"serial:///dev/ttyUSB0?baud=19200",
                  EndpointScheme::Serial,
                  "/dev/ttyUSB0",
                  0,
                  {{"baud", "19200"}},
                  false,
                  "serial:///dev/ttyUSB0?baud=19200"},
        ParseCase{"COM://COM3", EndpointScheme::Serial, "COM3", 0, {}, false, "serial://COM3"},
        // On a path scheme "multicast" is only a parameter.
        ParseCase{"can://can0?multicast=true",
                  EndpointScheme::Can,
                  "can0",
                  0,
                  {{"multicast", "true"}},
                  false,
                  "can://can0?multicast=true"},
        ParseCase{"slcan://", EndpointScheme::Slcan, "", 0, {}, false, "slcan://"},
        ParseCase{"serial://a://b:3?x",
                  EndpointScheme::Serial,
                  "a://b:3",
                  0,
                  {},
                  false,
                  "serial://a://b:3"}));

// One refused URI with the error kind and the exact text the error carries before
// endpoint_error_message adds its prefix.
struct ErrorCase {
  std::string uri;
  EndpointError::Kind kind;
  std::string text;
};

class EndpointRefused : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EndpointRefused, ExactError) {
  const ErrorCase& c = GetParam();
  auto parsed = parse_endpoint(c.uri);
  ASSERT_FALSE(parsed.has_value()) << format_endpoint(*parsed);
  EXPECT_EQ(parsed.error().kind, c.kind);
  EXPECT_EQ(parsed.error().text, c.text);
}

constexpr auto kInvalid = EndpointError::Kind::InvalidEndpoint;
constexpr auto kUnsupported = EndpointError::Kind::UnsupportedProtocol;

// The rows follow the order of checks: separator, then scheme (reported lower-cased, or empty),
// then the port after the last colon outside the query, and only then the brackets. Ports fail on
// a minus sign, more than one "+", values above 65535, empty text, letters or a leading space. The
// quoted text is the piece after the colon.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRefused,
    ::testing::Values(
        ErrorCase{"  127.0.0.1:502 ", kInvalid, "missing '://' in URI: 127.0.0.1:502"},
        ErrorCase{"", kInvalid, "missing '://' in URI: "}, ErrorCase{"://h:1", kUnsupported, ""},
        ErrorCase{"HTTP://h:1", kUnsupported, "http"},
        // Full Unicode lower case: U+0130 becomes i + U+0307, which is not "serial".
        ErrorCase{"SER\u0130AL:///dev/ttyS0", kUnsupported, "seri\u0307al"},
        ErrorCase{"tcp://h", kInvalid, "missing port in URL: h"},
        ErrorCase{"tcp://h?a=b:1", kInvalid, "missing port in URL: h?a=b:1"},
        ErrorCase{"tcp://[::1]", kInvalid, "invalid port: 1]"},
        ErrorCase{"tcp://h:-1", kInvalid, "invalid port: -1"},
        ErrorCase{"tcp://h:65536", kInvalid, "invalid port: 65536"},
        ErrorCase{"tcp://h:", kInvalid, "invalid port: "},
        ErrorCase{"tcp://h:+", kInvalid, "invalid port: +"},
        ErrorCase{"tcp://h:++1", kInvalid, "invalid port: ++1"},
        ErrorCase{"tcp://h:5o2", kInvalid, "invalid port: 5o2"},
        ErrorCase{"tcp://h: 502", kInvalid, "invalid port:  502"},
        ErrorCase{"tcp://[::1:502?q=1", kInvalid, "unmatched IPv6 brackets in URL: [::1:502?q=1"},
        ErrorCase{"udp://::1]:502", kInvalid, "unmatched IPv6 brackets in URL: ::1]:502"},
        ErrorCase{"tcp://[:502", kInvalid, "unmatched IPv6 brackets in URL: [:502"},
        // The port is read before the brackets are looked at.
        ErrorCase{"tcp://[::1:x", kInvalid, "invalid port: x"}));

// Each kind puts its own prefix in front of the stored text.
TEST(EndpointErrorMessage, WrapsTheText) {
  EXPECT_EQ(endpoint_error_message({kInvalid, "invalid port: 5o2"}),
            "invalid endpoint URI: invalid port: 5o2");
  EXPECT_EQ(endpoint_error_message({kUnsupported, "http"}), "unsupported protocol: http");
}

// Numeric literals become sockaddr_in or sockaddr_in6 with the port in network order; everything
// else is refused.
TEST(EndpointSocketAddr, LiteralsOnly) {
  auto v4 = endpoint_socket_addr(*parse_endpoint("tcp://127.0.0.1:502"));
  ASSERT_TRUE(v4.has_value());
  EXPECT_FALSE(v4->is_v6());
  EXPECT_EQ(v4->port(), 502);
  EXPECT_EQ(v4->length, sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(v4->data());
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7f000001u);

  auto v6 = endpoint_socket_addr(*parse_endpoint("udp://[::1]:5020"));
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->port(), 5020);
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(v6->data());
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr));
  EXPECT_EQ(sin6->sin6_scope_id, 0u);
  EXPECT_EQ(sin6->sin6_flowinfo, 0u);

  // Refused hosts: a name, an empty host, a short and a zero-padded IPv4 form, an IPv6 address
  // with a scope suffix, and a bracketed address, since only parse_endpoint strips brackets. Last
  // is a valid IPv4 literal followed by a NUL and more bytes.
  for (std::string host :
       std::initializer_list<std::string>{"localhost", "", "1.2.3", "01.2.3.4", "fe80::1%lo",
                                          "[::1]", std::string("1.2.3.4\0x", 9)}) {
    // Built directly, so each host reaches endpoint_socket_addr exactly as written; scheme and
    // port keep their defaults.
    Endpoint ep;
    ep.host_or_path = host;
    auto r = endpoint_socket_addr(ep);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().kind, kInvalid);
    // The message quotes the host verbatim, including any embedded NUL.
    EXPECT_EQ(r.error().text, "cannot parse IP: " + host);
  }
}

}  // namespace
}  // namespace tarvo::core
