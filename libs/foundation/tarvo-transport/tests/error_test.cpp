/*
 * Checks the text each TransportError prints, then the factories that build errors from limits, OS
 * error codes, endpoint refusals and multicast socket results. The table test ties every case to
 * its kind's row from transport_error_row and requires message(), fmt_transport_error and
 * fmt::format to give the same text. Because each row's position must equal its kind's tag, the
 * table has to follow the enum's order and hold exactly one row per kind. The later tests check
 * single factories with their edge values and the kind they report.
 */
#include "tarvo/transport/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "tarvo/transport/endpoint.hpp"

namespace tarvo::transport {
namespace {

using K = TransportErrorKind;
using core::Duration;

// Pairs an already built error with the exact text it must print.
struct MessageCase {
  TransportError error;
  const char* message;
};

// One row per kind, in tag order, each with the message it must print.
TEST(TransportErrorMessages, EveryKindInTagOrder) {
  // Row i is checked to have kind i, so a new kind needs its row added at the same position as its
  // tag, not at the end.
  const MessageCase cases[] = {
      {TransportError::io(ECONNRESET), "I/O error: Connection reset by peer (os error 104)"},
      {TransportError::connection_timeout(Duration::from_secs(10)), "connection timeout after 10s"},
      {TransportError::with_text(K::ConnectionRefused, "tcp://127.0.0.1:1"),
       "connection refused: tcp://127.0.0.1:1"},
      {TransportError::with_text(K::ConnectionClosed, "peer"), "connection closed: peer"},
      {TransportError::with_text(K::ConnectionLost, "x"), "connection lost: x"},
      {TransportError::with_text(K::Tls, "x"), "TLS error: x"},
      {TransportError::with_text(K::NotConnected, "x"), "not connected: x"},
      {TransportError::max_retries_exhausted(10), "max retries (10) exhausted"},
      {TransportError::invalid_endpoint("invalid port: 5o2"),
       "invalid endpoint URI: invalid port: 5o2"},
      {TransportError::with_text(K::UnsupportedProtocol, "http"), "unsupported protocol: http"},
      {TransportError::invalid_configuration("connect timeout must be non-zero"),
       "invalid configuration: connect timeout must be non-zero"},
      {TransportError::unsupported_feature("can", "linux"),
       "feature 'can' is not supported on platform 'linux'"},
      {TransportError::with_text(K::SerialOpen, "x"), "serial port open failed: x"},
      {TransportError::with_text(K::SerialEnumeration, "x"), "serial device enumeration failed: x"},
      {TransportError::with_text(K::SerialConfiguration, "x"),
       "serial port configuration error: x"},
      {TransportError::with_text(K::SerialTimeout, "x"), "serial port timeout: x"},
      {TransportError::with_text(K::CanOpen, "x"), "CAN interface open failed: x"},
      {TransportError::invalid_can_id(), "invalid CAN identifier"},
      {TransportError::invalid_can_data_length(8, 9), "invalid CAN data length: max=8, got=9"},
      {TransportError::with_text(K::SlcanProtocol, "x"), "SLCAN protocol error: x"},
      {TransportError::with_text(K::Codec, "x"), "codec error: x"},
      {TransportError::insufficient_data(3, 4, 1),
       "insufficient data at offset 3: needed 4 bytes, remaining 1"},
      {TransportError::frame_checksum_mismatch(), "frame checksum mismatch"},
      {TransportError::frame_too_long(256, 300), "frame too long: max=256, actual=300"},
      {TransportError::with_text(K::Protocol, "x"), "protocol error: x"},
      {TransportError::with_text(K::InvalidMessage, "x"), "invalid message: x"},
      {TransportError::service_fault(255), "service fault 0x000000ff"},
      {TransportError::operation_timeout(Duration::from_secs(1)), "operation timeout after 1s"},
      {TransportError::with_text(K::Cancelled, "stop"), "operation cancelled: stop"},
      {TransportError::with_text(K::ChannelClosed, "x"), "channel closed: x"},
      {TransportError::buffer_overflow(16, 17), "buffer overflow: capacity=16, required=17"},
      {TransportError::with_text(K::Security, "x"), "security error: x"},
      {TransportError::with_text(K::Other, "{not a placeholder}"), "{not a placeholder}"},
  };
  // Fails the build when a kind is added or removed without its row, so the loop below never reads
  // past the table.
  static_assert(std::size(cases) == kTransportErrorKinds);
  for (std::size_t tag = 0; tag < kTransportErrorKinds; ++tag) {
    const MessageCase& c = cases[tag];
    // This catches rows that are out of order, since the index stands in for the expected tag.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), tag);
    // The message is its kind's row of the table filled in: the template's
    // text before its first placeholder and after its last stands around it.
    const TransportErrorRow& row = transport_error_row(c.error.kind());
    const std::string_view text = row.message;
    // With no '{' in the template, find gives npos and substr(0, npos) keeps the whole text. A
    // template that reads "frame too long: max={}, actual={}" would give "frame too long: max=".
    const std::string_view before = text.substr(0, text.find('{'));
    // With no '}', rfind gives npos and npos + 1 wraps to 0, so after is the whole template. In
    // that case the message must both start and end with it.
    const std::string_view after = text.substr(text.rfind('}') + 1);
    EXPECT_TRUE(std::string_view(c.message).starts_with(before)) << row.name;
    EXPECT_TRUE(std::string_view(c.message).ends_with(after)) << row.name;
    // All three ways of printing must agree. The Other row's braces show that caller text is
    // printed as given, not treated as a format string.
    EXPECT_EQ(c.error.message(), c.message) << row.name;
    EXPECT_EQ(fmt_transport_error(c.error), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
}

TEST(TransportErrorMessages, NumbersAndDurationsAtTheirLimits) {
  // Prints in lowercase hex, zero-padded to eight digits, so 0 gives 0x00000000 rather than 0x0.
  EXPECT_EQ(TransportError::service_fault(0xDEADBEEF).message(), "service fault 0xdeadbeef");
  EXPECT_EQ(TransportError::service_fault(0).message(), "service fault 0x00000000");
  // 4294967295 is the largest value a 32-bit unsigned count holds, and it must print in full.
  EXPECT_EQ(TransportError::max_retries_exhausted(4294967295u).message(),
            "max retries (4294967295) exhausted");
  // 4,011,000 ns is 4.011 ms, so the duration prints in milliseconds with a decimal fraction
  // rather than as a nanosecond count.
  EXPECT_EQ(TransportError::connection_timeout(Duration::from_nanos(4'011'000)).message(),
            "connection timeout after 4.011ms");
  // A zero duration still carries a unit: "0ns".
  EXPECT_EQ(TransportError::operation_timeout(Duration{}).message(), "operation timeout after 0ns");
  // SIZE_MAX prints as its full decimal value, which is 18446744073709551615 for a 64-bit size_t.
  EXPECT_EQ(TransportError::frame_too_long(SIZE_MAX, 0).message(),
            "frame too long: max=18446744073709551615, actual=0");
}

TEST(TransportErrorIo, KeepsTheOsErrorAndItsText) {
  TransportError from_errno = TransportError::io(EPIPE);
  // Equality compares the stored Io text, including its "(os error N)" suffix, together with the
  // raw error number.
  EXPECT_EQ(from_errno, (TransportError{TransportError::Io{"Broken pipe (os error 32)", EPIPE}}));
  EXPECT_EQ(from_errno.os_error(), EPIPE);
  // An error_code built from std::errc yields its errno value, so timed_out gives ETIMEDOUT.
  TransportError from_code = TransportError::io(std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(from_code.os_error(), ETIMEDOUT);
  EXPECT_EQ(from_code.message(), "I/O error: Connection timed out (os error 110)");
}

// "5o2" holds the letter o, and the port text appears unchanged after the URI prefix.
TEST(TransportErrorEndpoint, WrapsTheParserRefusalWithoutRewording) {
  auto bad_port = parse_endpoint("tcp://h:5o2");
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_EQ(bad_port.error().kind(), K::InvalidEndpoint);
  EXPECT_EQ(bad_port.error().message(), "invalid endpoint URI: invalid port: 5o2");

  // The scheme "HTTP" is reported in lower case as "http".
  auto bad_scheme = parse_endpoint("HTTP://h:1");
  ASSERT_FALSE(bad_scheme.has_value());
  EXPECT_EQ(bad_scheme.error().kind(), K::UnsupportedProtocol);
  EXPECT_EQ(bad_scheme.error().message(), "unsupported protocol: http");

  // The core library's own message for the same refusal reads the same.
  auto core_error = core::parse_endpoint("tcp://h").error();
  // For the same refusal, the transport's message and the core library's message must match word
  // for word.
  EXPECT_EQ(TransportError::from_endpoint_error(core_error).message(),
            core::endpoint_error_message(core_error));

  // The parse accepts a host name, but turning it into a socket address needs a numeric IP, so
  // localhost is refused at that step.
  auto name = core::endpoint_socket_addr(*parse_endpoint("tcp://localhost:1"));
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(TransportError::from_endpoint_error(name.error()).message(),
            "invalid endpoint URI: cannot parse IP: localhost");
}

TEST(TransportErrorMulticast, SocketResultsBecomeConfigurationErrors) {
  // An empty error code means the socket call succeeded, so each helper returns success.
  EXPECT_TRUE(err_multicast_ttl({}).has_value());
  EXPECT_TRUE(err_multicast_loopback({}).has_value());
  EXPECT_TRUE(err_join_multicast({}).has_value());

  auto ec = std::make_error_code(std::errc::no_such_device);
  struct Case {
    Result<void, TransportError> result;
    const char* message;
  };
  const Case cases[] = {
      {err_multicast_ttl(ec),
       "invalid configuration: failed to set multicast TTL: No such device (os error 19)"},
      {err_multicast_loopback(ec),
       "invalid configuration: failed to set multicast loopback: No such device (os error 19)"},
      {err_join_multicast(ec),
       "invalid configuration: failed to join multicast group: No such device (os error 19)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), K::InvalidConfiguration);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // err_not_multicast returns only the text, not a TransportError.
  EXPECT_EQ(err_not_multicast("127.0.0.1"), "127.0.0.1 is not a multicast address");
}

}  // namespace
}  // namespace tarvo::transport
