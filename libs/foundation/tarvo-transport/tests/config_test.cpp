/*
 * Checks the TransportConfig defaults and the validators for the whole config and its TCP, UDP,
 * serial and reconnect parts. The table-driven cases break several rules at once, so that only the
 * rule checked first is reported. Each case starts from a default config and changes only what it
 * lists. Failures are compared either by the full message text or by equality with an
 * invalid_configuration error.
 */
#include "tarvo/transport/config.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tarvo::transport {
namespace {

using core::Duration;

TEST(TransportConfigDefaults, MatchTheDocumentedValues) {
  TransportConfig c;
  EXPECT_EQ(c.connect_timeout, Duration::from_secs(10));
  EXPECT_EQ(c.tcp.connect_timeout, Duration::from_secs(10));
  EXPECT_EQ(c.shutdown_timeout, Duration::from_secs(5));
  EXPECT_EQ(c.read_buffer_size, 65536u);
  EXPECT_EQ(c.max_message_size, 16777216u);

  EXPECT_EQ(c.tcp.keepalive_interval, Duration::from_secs(60));
  EXPECT_FALSE(c.tcp.keepalive_time.has_value());
  EXPECT_FALSE(c.tcp.keepalive_retries.has_value());
  EXPECT_FALSE(c.tcp.send_buffer_size.has_value());
  EXPECT_FALSE(c.tcp.max_connections.has_value());
  EXPECT_FALSE(c.tcp.read_timeout.has_value());
  EXPECT_FALSE(c.tcp.write_timeout.has_value());
  EXPECT_TRUE(c.tcp.nodelay);

  // Fields are, in order: minimum delay 100 ms, maximum delay 30 s, the count 10, and enabled.
  const ReconnectPolicy expected_policy{Duration::from_millis(100), Duration::from_secs(30), 10,
                                        true};
  EXPECT_EQ(c.tcp.reconnect, expected_policy);
  EXPECT_EQ(c.serial.reconnect, expected_policy);

  EXPECT_FALSE(c.udp.broadcast);
  EXPECT_TRUE(c.udp.multicast_loop);
  EXPECT_FALSE(c.udp.multicast_ttl.has_value());

  EXPECT_EQ(c.serial.read_timeout, Duration::from_secs(1));
  EXPECT_EQ(c.serial.write_timeout, Duration::from_secs(5));
  EXPECT_EQ(c.serial.baud, 9600u);
  EXPECT_EQ(c.serial.data_bits, 8);
  EXPECT_EQ(c.serial.stop_bits, 1);
  EXPECT_EQ(c.serial.parity, 0);
  EXPECT_EQ(c.serial.flow_control, 0);
  EXPECT_FALSE(c.serial.rts_control.has_value());
  EXPECT_FALSE(c.serial.rts_delay.has_value());

  // The defaults on their own must pass validation.
  EXPECT_TRUE(validate_transport_config(c).has_value());
}

struct RuleCase {
  const char* name;
  std::function<void(TransportConfig&)> change;
  // A null text marks a case that must validate without error.
  const char* text;  // nullptr: passes
};

// Each case breaks one or more rules; only the first rule in check order is reported.
TEST(ValidateTransportConfig, FirstFailingRuleInOrder) {
  const Duration zero{};
  const RuleCase cases[] = {
      {"top-level zero beside TCP 10 s is a mismatch",
       [&](TransportConfig& c) { c.connect_timeout = zero; },
       "top-level and TCP connect timeouts must match; use with_connect_timeout or with_tcp"},
      {"nanoseconds take part in the match",
       [&](TransportConfig& c) {
         // Ten seconds plus one nanosecond against TCP's ten seconds, so the two values differ
         // only in nanoseconds.
         c.tcp.connect_timeout = Duration{10, 1};
       },
       "top-level and TCP connect timeouts must match; use with_connect_timeout or with_tcp"},
      {"both zero", [&](TransportConfig& c) { c.with_connect_timeout(zero); },
       "connect timeout must be non-zero"},
      {"read buffer, with every later rule broken too",
       [&](TransportConfig& c) {
         // The read buffer is checked before the message size, the shutdown timeout and every
         // part.
         c.read_buffer_size = 0;
         c.max_message_size = 0;
         c.shutdown_timeout = zero;
         c.serial.baud = 0;
       },
       "read buffer size must be non-zero"},
      {"message size before shutdown",
       [&](TransportConfig& c) {
         c.max_message_size = 0;
         c.shutdown_timeout = zero;
       },
       "maximum message size must be non-zero"},
      {"shutdown before the parts",
       [&](TransportConfig& c) {
         c.shutdown_timeout = zero;
         // A TCP rule is broken as well, but the shutdown timeout is checked before any part.
         c.tcp.max_connections = 0;
       },
       "shutdown timeout must be non-zero"},
      {"TCP before UDP and serial",
       [&](TransportConfig& c) {
         c.tcp.send_buffer_size = 0;
         c.udp.recv_buffer_size = 0;
         c.serial.baud = 0;
       },
       "TCP socket buffer sizes must be non-zero"},
      {"UDP before serial",
       [&](TransportConfig& c) {
         c.udp.recv_buffer_size = 0;
         c.serial.baud = 0;
       },
       "UDP socket buffer sizes must be non-zero"},
      {"serial last", [&](TransportConfig& c) { c.serial.write_timeout = zero; },
       "serial read and write timeouts must be non-zero"},
      {"with_tcp keeps both time-outs equal",
       [&](TransportConfig& c) {
         // Passing shows that with_tcp copies TCP's 250 ms connect timeout to the top level.
         TcpConfig t;
         t.connect_timeout = Duration::from_millis(250);
         c.with_tcp(t);
       },
       nullptr},
  };
  for (const RuleCase& rc : cases) {
    TransportConfig c;
    rc.change(c);
    auto r = validate_transport_config(c);
    if (rc.text == nullptr) {
      // gtest streams this message only when the check fails, so r.error() is read only when r
      // holds an error.
      EXPECT_TRUE(r.has_value()) << rc.name << ": " << r.error().message();
      continue;
    }
    // An unexpected success ends the test here, since r.error() must not be read below.
    ASSERT_FALSE(r.has_value()) << rc.name;
    EXPECT_EQ(r.error().kind(), TransportErrorKind::InvalidConfiguration) << rc.name;
    // Messages carry the prefix "invalid configuration: " ahead of the rule text.
    EXPECT_EQ(r.error().message(), std::string("invalid configuration: ") + rc.text) << rc.name;
  }
}

TEST(ValidateTcpConfig, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(TcpConfig&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"connect time-out first",
       [](TcpConfig& c) {
         // The zero connect timeout is reported even though the send buffer is also zero.
         c.connect_timeout = Duration{};
         c.send_buffer_size = 0;
       },
       "TCP connect timeout must be non-zero"},
      {"send buffer present with 0", [](TcpConfig& c) { c.send_buffer_size = 0; },
       "TCP socket buffer sizes must be non-zero"},
      {"receive buffer present with 0, before max connections",
       [](TcpConfig& c) {
         // A buffer size is rejected only when set to 0, since being absent passes.
         c.recv_buffer_size = 0;
         c.max_connections = 0;
       },
       "TCP socket buffer sizes must be non-zero"},
      {"max connections present with 0", [](TcpConfig& c) { c.max_connections = 0; },
       "TCP maximum connections must be non-zero"},
      {"reconnect policy last", [](TcpConfig& c) { c.reconnect.min_delay = Duration{}; },
       "reconnect minimum delay must be non-zero"},
      {"the runtime's values pass",
       [](TcpConfig& c) {
         // One byte is enough for each buffer, and present non-zero values pass.
         c.max_connections = 1024;
         c.send_buffer_size = 1;
         c.recv_buffer_size = 1;
       },
       nullptr},
  };
  for (const Case& tc : cases) {
    TcpConfig c;
    tc.change(c);
    auto r = validate_tcp_config(c);
    if (tc.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << tc.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error(), TransportError::invalid_configuration(tc.text)) << tc.name;
  }
}

TEST(ValidateReconnectPolicy, DelaysAndAttempts) {
  struct Case {
    ReconnectPolicy policy;
    const char* text;
  };
  // A zero minimum delay fails only when the count (third field) is non-zero. Minimum above
  // maximum fails at any count, even by one nanosecond (1 s + 1 ns against 1 s).
  const Case cases[] = {
      {{Duration{}, Duration{}, 0, true}, nullptr},
      {{Duration{}, Duration::from_secs(1), 0, false}, nullptr},
      {{Duration{}, Duration::from_secs(1), 1, true}, "reconnect minimum delay must be non-zero"},
      {{Duration::from_secs(2), Duration::from_secs(1), 0, true},
       "reconnect minimum delay exceeds maximum delay"},
      {{Duration{1, 1}, Duration{1, 0}, 3, false}, "reconnect minimum delay exceeds maximum delay"},
      {{Duration::from_secs(1), Duration::from_secs(1), 3, true}, nullptr},
      // `enabled` takes part in no rule.
      {{Duration{}, Duration{}, 5, false}, "reconnect minimum delay must be non-zero"},
  };
  for (const Case& c : cases) {
    auto r = validate_reconnect_policy(c.policy);
    if (c.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), TransportError::invalid_configuration(c.text));
    }
  }
}

// Baud is reported first even though the read timeout is also zero.
TEST(ValidateSerialConfig, BaudBeforeTimeoutsBeforePolicy) {
  SerialConfig both;
  both.baud = 0;
  both.read_timeout = Duration{};
  EXPECT_EQ(validate_serial_config(both).error(),
            TransportError::invalid_configuration("serial baud rate must be non-zero"));

  SerialConfig read_zero;
  read_zero.read_timeout = Duration{};
  // A 60 s minimum exceeds the default 30 s maximum, but the timeouts are checked first.
  read_zero.reconnect.min_delay = Duration::from_secs(60);
  EXPECT_EQ(
      validate_serial_config(read_zero).error(),
      TransportError::invalid_configuration("serial read and write timeouts must be non-zero"));

  SerialConfig policy;
  // With only the policy broken, its rule surfaces (60 s against the default 30 s maximum).
  policy.reconnect.min_delay = Duration::from_secs(60);
  EXPECT_EQ(validate_serial_config(policy).error(),
            TransportError::invalid_configuration("reconnect minimum delay exceeds maximum delay"));

  // Default UDP settings pass, and an explicit zero buffer size fails.
  UdpConfig udp;
  EXPECT_TRUE(validate_udp_config(udp).has_value());
  udp.send_buffer_size = 0;
  EXPECT_EQ(validate_udp_config(udp).error(),
            TransportError::invalid_configuration("UDP socket buffer sizes must be non-zero"));
}

}  // namespace
}  // namespace tarvo::transport
