/*
 * Checks the MBAP codec through the test helpers. A table of whole ADUs runs through
 * parse_mbap_adu, and each row expects either its header fields and PDU or an exact error message.
 * check_mbap_header is checked for the whole ADU size it derives from seven header bytes.
 * encode_mbap_adu is checked for its byte layout, its 1..=253 PDU limit and a round trip through
 * the parser.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo/modbus/testing/hex.hpp"
#include "tarvo/modbus/testing/mbap_adu.hpp"

#include "tarvo/modbus/mbap.hpp"

namespace tarvo::modbus {
namespace {

using tarvo::modbus::testing::encode_mbap_adu;
using tarvo::modbus::testing::hex;
using tarvo::modbus::testing::parse_mbap_adu;

struct ParseCase {
  const char* name;
  Bytes adu;
  std::string error;  // empty: parses
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  Bytes pdu = {};
};

TEST(MbapParse, Table) {
  // Length 0xFE covers the unit id plus a 253-byte PDU, so the ADU is 6 + 254 = 260 bytes. resize
  // fills the PDU with 0x42.
  Bytes longest = hex("00 01 00 00 00 FE 01");
  longest.resize(260, 0x42);
  Bytes longest_pdu(253, 0x42);
  // Expected messages are compared whole, including the category prefix that message() puts in
  // front.
  const std::string protocol = "invalid Modbus frame: MBAP protocol identifier must be zero";
  const std::string length = "invalid Modbus frame: MBAP length must be in 2..=254";
  // The rows show the order of checks: a nonzero protocol is reported even when the length is also
  // bad, and the byte count is compared with length + 6 only after the length passes.
  const std::vector<ParseCase> cases = {
      {"read holding registers", hex("12 34 00 00 00 06 11 03 00 6B 00 03"), "", 0x1234, 0x11,
       hex("03 00 6B 00 03")},
      {"length 2 with a one-byte PDU", hex("00 07 00 00 00 02 FF 07"), "", 7, 0xFF, hex("07")},
      {"260 bytes is the longest", longest, "", 1, 1, longest_pdu},
      {"six bytes", hex("00 01 00 00 00 06"), "incomplete Modbus frame: needed 7 bytes, got 6"},
      {"empty", {}, "incomplete Modbus frame: needed 7 bytes, got 0"},
      {"protocol 1", hex("00 01 00 01 00 06 01 03 00 00 00 01"), protocol},
      {"protocol 0x0100", hex("00 01 01 00 00 06 01 03 00 00 00 01"), protocol},
      {"protocol is judged before length", hex("00 01 00 01 00 00 01"), protocol},
      {"length 0", hex("00 01 00 00 00 00 01"), length},
      {"length 1", hex("00 01 00 00 00 01 01"), length},
      {"length 255", hex("00 01 00 00 00 FF 01"), length},
      {"length 0xFFFF", hex("00 01 00 00 FF FF 01"), length},
      {"length 0x0106 (high byte counts)", hex("00 01 00 00 01 06 01 03 00 00 00 01"), length},
      {"shorter than the length says", hex("00 01 00 00 00 06 01 03 00 00"),
       "incomplete Modbus frame: needed 12 bytes, got 10"},
      {"longer than the length says", hex("00 01 00 00 00 03 01 03 00 00"),
       "incomplete Modbus frame: needed 9 bytes, got 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_mbap_adu(c.adu);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the assertion fails, that is, when r holds an
      // error.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->transaction_id, c.transaction_id);
      EXPECT_EQ(r->unit_id, c.unit_id);
      EXPECT_EQ(r->pdu, c.pdu);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MbapHeaderCheck, GivesTheWholeAduSizeFromSevenBytes) {
  // The size is length + 6: length 2 gives 8, and 0xFE gives 260.
  EXPECT_EQ(check_mbap_header(hex("00 00 00 00 00 02 01")).value(), 8U);
  EXPECT_EQ(check_mbap_header(hex("FF FF 00 00 00 FE 01")).value(), 260U);
  // Bytes after the header are not looked at.
  EXPECT_EQ(check_mbap_header(hex("00 00 00 00 00 06 01 99")).value(), 12U);
}

TEST(MbapEncode, BuildsTheReplyAroundThePdu) {
  auto adu = encode_mbap_adu(0xBEEF, 0x2A, hex("83 02"));
  ASSERT_TRUE(adu.has_value());
  EXPECT_EQ(*adu, hex("BE EF 00 00 00 03 2A 83 02"));

  // 253 bytes is the largest PDU, and 7 header bytes plus 253 gives 260.
  auto longest = encode_mbap_adu(1, 1, Bytes(253, 0));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 260U);
  auto back = parse_mbap_adu(*longest);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pdu.size(), 253U);

  // Both limits are probed just outside the range: 0 bytes and 254 bytes.
  EXPECT_EQ(encode_mbap_adu(1, 1, {}).error().message(),
            "invalid Modbus frame: PDU length must be in 1..=253");
  EXPECT_EQ(encode_mbap_adu(1, 1, Bytes(254, 0)).error().message(),
            "invalid Modbus frame: PDU length must be in 1..=253");
}

}  // namespace
}  // namespace tarvo::modbus
