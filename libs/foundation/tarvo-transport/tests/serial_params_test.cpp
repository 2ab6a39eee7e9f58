/*
 * Checks how apply_serial_params maps the query of a parsed serial endpoint URI onto a copy of a
 * SerialConfig. It covers which keys and spellings are accepted, which number each word value
 * becomes, and the InvalidConfiguration error given for the first bad value. apply_uri parses a
 * whole URI and applies its params in one step, so every test starts from a URI string.
 */
#include "tarvo/transport/serial_params.hpp"

#include <gtest/gtest.h>

#include "tarvo/transport/endpoint.hpp"

namespace tarvo::transport {
namespace {

using core::Duration;

Result<SerialConfig, TransportError> apply_uri(const std::string& uri,
                                               const SerialConfig& base = {}) {
  auto ep = parse_endpoint(uri);
  // ASSERT_* cannot be used in a function that returns a value, so a parse failure is only
  // recorded here, with the URI as its message.
  EXPECT_TRUE(ep.has_value()) << uri;
  return apply_serial_params(base, ep->params);
}

TEST(SerialParams, EveryKeyFromTheQuery) {
  SerialConfig base;
  auto r = apply_uri(
      "serial:///dev/ttyUSB0?baud=19200&data_bits=7&parity=EVEN&stop_bits=2"
      "&flow_control=XonXoff&read_timeout=1500",
      base);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->baud, 19200u);
  EXPECT_EQ(r->data_bits, 7);
  EXPECT_EQ(r->parity, 1);
  EXPECT_EQ(r->stop_bits, 2);
  EXPECT_EQ(r->flow_control, 2);
  // 1500 becomes 1 s plus 500'000'000 ns, so read_timeout counts milliseconds: 1500 ms is 1.5 s.
  EXPECT_EQ(r->read_timeout, (Duration{1, 500'000'000}));
  // Fields without a key keep the given values; the input stays unchanged.
  EXPECT_EQ(r->write_timeout, base.write_timeout);
  EXPECT_EQ(r->reconnect, base.reconnect);
  EXPECT_EQ(base, SerialConfig{});
}

TEST(SerialParams, AcceptedSpellings) {
  struct Case {
    const char* query;
    SerialConfig expected;
  };
  // Builds a default SerialConfig and applies one change, so each case names only the fields its
  // query moves away from the defaults.
  auto with = [](auto change) {
    SerialConfig c;
    change(c);
    return c;
  };
  // Baud takes a leading plus and leading zeros. Because baud=+9600 and parity=none change
  // nothing, 9600 and parity 0 are the defaults. Word values match regardless of case.
  const Case cases[] = {
      {"baud=+9600", with([](SerialConfig&) {})},
      {"baud=4294967295", with([](SerialConfig& c) { c.baud = 4294967295u; })},
      // Taken over as given; the port opening refuses it.
      {"baud=0", with([](SerialConfig& c) { c.baud = 0; })},
      {"baud=0019200", with([](SerialConfig& c) { c.baud = 19200; })},
      {"data_bits=5", with([](SerialConfig& c) { c.data_bits = 5; })},
      {"parity=Odd&flow_control=RTSCTS", with([](SerialConfig& c) {
         // Odd parity is 2, where EVEN gave 1. RTSCTS and Hardware both give flow control 1;
         // XonXoff and software give 2.
         c.parity = 2;
         c.flow_control = 1;
       })},
      {"flow_control=Hardware", with([](SerialConfig& c) { c.flow_control = 1; })},
      {"flow_control=software&parity=none", with([](SerialConfig& c) { c.flow_control = 2; })},
      {"read_timeout=0", with([](SerialConfig& c) { c.read_timeout = Duration{}; })},
      {"read_timeout=18446744073709551615", with([](SerialConfig& c) {
         // The largest 64-bit millisecond count, 18446744073709551615, splits into
         // 18446744073709551 s and 615 ms, so it converts to a Duration without overflowing.
         c.read_timeout = Duration{18446744073709551u, 615'000'000};
       })},
      // Keys are matched exactly; other keys are ignored.
      {"BAUD=1&multicast=true&rts=1", with([](SerialConfig&) {})},
      {"", with([](SerialConfig&) {})},
  };
  for (const Case& c : cases) {
    // An empty query still leaves a URI ending in '?', which must parse and change nothing.
    auto r = apply_uri(std::string("serial:///dev/ttyS0?") + c.query);
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.query;
  }
}

TEST(SerialParams, FirstBadValueNamesKeyAndValueAsGiven) {
  struct Case {
    const char* query;
    const char* text;
  };
  // Unlike baud, data_bits and stop_bits refuse a sign and leading zeros, and 4 and 9 data bits
  // are out of range. 4294967296 is one past the 32-bit baud limit, and 18446744073709551616 is
  // one past the 64-bit read_timeout limit. The value is echoed exactly as given, spaces included.
  // The two ordering cases show that baud is checked before parity, and data_bits before
  // flow_control and read_timeout.
  const Case cases[] = {
      {"data_bits=9", "invalid serial parameter 'data_bits': 9"},
      {"data_bits=08", "invalid serial parameter 'data_bits': 08"},
      {"data_bits=4", "invalid serial parameter 'data_bits': 4"},
      {"data_bits=+8", "invalid serial parameter 'data_bits': +8"},
      {"stop_bits=1.5", "invalid serial parameter 'stop_bits': 1.5"},
      {"stop_bits=+1", "invalid serial parameter 'stop_bits': +1"},
      {"parity=mark", "invalid serial parameter 'parity': mark"},
      {"flow_control=rts", "invalid serial parameter 'flow_control': rts"},
      {"baud=4294967296", "invalid serial parameter 'baud': 4294967296"},
      {"baud=-1", "invalid serial parameter 'baud': -1"},
      {"baud=", "invalid serial parameter 'baud': "},
      {"baud=+", "invalid serial parameter 'baud': +"},
      {"baud= 9600", "invalid serial parameter 'baud':  9600"},
      {"read_timeout=1.5", "invalid serial parameter 'read_timeout': 1.5"},
      {"read_timeout=18446744073709551616",
       "invalid serial parameter 'read_timeout': 18446744073709551616"},
      // Order of the keys decides, not their order in the query.
      {"parity=mark&baud=x", "invalid serial parameter 'baud': x"},
      {"read_timeout=x&flow_control=y&data_bits=9", "invalid serial parameter 'data_bits': 9"},
      {"parity=MARK", "invalid serial parameter 'parity': MARK"},
  };
  for (const Case& c : cases) {
    auto r = apply_uri(std::string("serial:///dev/ttyS0?") + c.query);
    ASSERT_FALSE(r.has_value()) << c.query;
    EXPECT_EQ(r.error().kind(), TransportErrorKind::InvalidConfiguration);
    // The message puts the error kind's own prefix in front of the parameter text.
    EXPECT_EQ(r.error().message(), std::string("invalid configuration: ") + c.text);
  }
}

}  // namespace
}  // namespace tarvo::transport
