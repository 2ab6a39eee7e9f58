/*
 * Checks the server settings: the RTU inter-frame time-out as a function of the baud rate, which
 * rule serial and server configurations report when several fail, the defaults, and the text each
 * kind of ServerError shows.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo/modbus/server_error.hpp"
#include "tarvo/modbus/server_settings.hpp"

namespace tarvo::modbus {
namespace {

// Up to 19,200 baud each expected value is 38,500,000 µs divided by the baud, rounded up: 9,600
// baud gives 4,010.4, so 4,011, and 300 baud gives 128,333.3, so 128,334. Above 19,200 baud the
// value is a flat 1,750 µs, already at 19,201.
TEST(RtuInterFrameTimeout, ThreeAndAHalfCharactersUpTo19200Baud) {
  struct Case {
    std::uint32_t baud;
    std::uint64_t micros;
  };
  // The last case, the largest std::uint32_t, checks that a huge baud still lands on the flat
  // value.
  const std::vector<Case> cases = {
      {1, 38'500'000}, {300, 128'334},  {1'200, 32'084}, {2'400, 16'042},  {4'800, 8'021},
      {9'600, 4'011},  {19'200, 2'006}, {19'201, 1'750}, {115'200, 1'750}, {4'294'967'295U, 1'750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(rtu_inter_frame_timeout(c.baud), Duration::from_micros(c.micros));
    // The RTU config helper must give the same time-out as the bare function for the same baud.
    auto config = rtu_serial_server_config(1, c.baud);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->mode, SerialMode::Rtu);
    EXPECT_EQ(config->inter_frame_timeout, Duration::from_micros(c.micros));
  }
}

TEST(SerialServerConfigChecks, FirstFailingRuleInOrder) {
  const std::string unit = "invalid configuration: server unit identifier must be in 1..=247";
  // The baud rate is judged before the unit.
  EXPECT_EQ(rtu_serial_server_config(0, 0).error().message(),
            "invalid configuration: RTU baud rate must be non-zero");
  // 0 and 248 lie just outside 1..=247; 1 and 247 below are the accepted edges.
  EXPECT_EQ(rtu_serial_server_config(0, 9600).error().message(), unit);
  EXPECT_EQ(rtu_serial_server_config(248, 9600).error().message(), unit);
  EXPECT_EQ(ascii_serial_server_config(0).error().message(), unit);
  EXPECT_EQ(ascii_serial_server_config(248).error().message(), unit);
  EXPECT_TRUE(rtu_serial_server_config(1, 9600).has_value());
  EXPECT_TRUE(rtu_serial_server_config(247, 9600).has_value());

  // ASCII takes no baud and gets a fixed one-second inter-frame time-out.
  auto ascii = ascii_serial_server_config(247);
  ASSERT_TRUE(ascii.has_value());
  EXPECT_EQ(ascii->mode, SerialMode::Ascii);
  EXPECT_EQ(ascii->inter_frame_timeout, Duration::from_secs(1));

  // Unit 5 is valid, so only the zero time-out fails. With unit 0 as well, the unit error is
  // reported, so the unit is judged before the time-out.
  SerialServerConfig zero{SerialMode::Rtu, 5, Duration{}};
  EXPECT_EQ(validate_serial_server_config(zero).error().message(),
            "invalid configuration: serial inter-frame timeout must be non-zero");
  zero.unit_id = 0;
  EXPECT_EQ(validate_serial_server_config(zero).error().message(), unit);
}

TEST(ModbusServerConfigChecks, DefaultsAndOrder) {
  ModbusServerConfig config;
  EXPECT_EQ(config.tcp.max_connections, std::optional<std::uint32_t>(1024));
  EXPECT_EQ(config.request_timeout, Duration::from_secs(30));
  EXPECT_TRUE(config.tcp.nodelay);
  EXPECT_TRUE(validate_server_config(config).has_value());

  // Only the time-out is wrong here. Once max_connections is also 0 below, the TCP error is
  // reported instead.
  config.request_timeout = Duration{};
  EXPECT_EQ(validate_server_config(config).error().message(),
            "invalid configuration: Modbus request timeout must be non-zero");
  // The TCP settings' own checks come first.
  config.tcp.max_connections = 0;
  EXPECT_EQ(validate_server_config(config).error().message(),
            "invalid configuration: TCP maximum connections must be non-zero");
}

TEST(ServerErrorMessage, EachKindShowsItsText) {
  EXPECT_EQ(ServerError::idle_for(Duration::from_secs(30)).message(),
            "Modbus connection was idle for 30s");
  // 1,500 ms prints as "1.5s", while a whole number of seconds prints without a fraction.
  EXPECT_EQ(ServerError::idle_for(Duration::from_millis(1500)).message(),
            "Modbus connection was idle for 1.5s");
  EXPECT_EQ(ServerError::from_modbus(ModbusError::invalid_frame("MBAP length must be in 2..=254"))
                .message(),
            "invalid Modbus frame: MBAP length must be in 2..=254");
  auto closed = transport::TransportError::with_text(
      transport::TransportErrorKind::ConnectionClosed, "peer closed during Modbus TCP frame");
  EXPECT_EQ(ServerError::from_transport(closed).message(),
            "connection closed: peer closed during Modbus TCP frame");
}

}  // namespace
}  // namespace tarvo::modbus
