/*
 * Tests the serial framings of Modbus: the crc16 and lrc checksums against known values, RTU and
 * ASCII decoding against tables that give either the unit id and PDU or an exact error message,
 * and encoding with its limits on unit and PDU length. The rows also fix which check wins when
 * several fail. For RTU, length comes before the CRC, which comes before the unit. For ASCII, the
 * framing characters come first, then an odd digit count, then non-hex characters.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo/modbus/testing/hex.hpp"

#include "tarvo/modbus/ascii.hpp"
#include "tarvo/modbus/crc.hpp"
#include "tarvo/modbus/rtu.hpp"

namespace tarvo::modbus {
namespace {

using tarvo::modbus::testing::hex;

// Turns text into its bytes, for the ASCII frames and the CRC check string.
Bytes chars(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes with a correct CRC appended.
Bytes with_crc(Bytes body) {
  // The CRC is appended low byte first: crc16 of 01 03 00 00 00 01 is 0x0A84, appended as 84 0A as
  // in the first RTU row.
  std::uint16_t crc = crc16(body);
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

TEST(Checksums, KnownValues) {
  EXPECT_EQ(crc16(chars("123456789")), 0x4B37);  // the CRC-16/MODBUS check value
  EXPECT_EQ(crc16(hex("01 03 00 00 00 01")), 0x0A84);
  // An empty input leaves the CRC at its initial value 0xFFFF.
  EXPECT_EQ(crc16({}), 0xFFFF);
  // The LRC is the two's complement of the byte sum modulo 256: 01 + 03 + 01 = 05 gives FB, and FF
  // gives 01.
  EXPECT_EQ(lrc(hex("01 03 00 00 00 01")), 0xFB);
  EXPECT_EQ(lrc({}), 0x00);
  EXPECT_EQ(lrc(hex("80 80")), 0x00);  // the sum wraps to 0
  EXPECT_EQ(lrc(hex("FF")), 0x01);
}

// One row type for both tables; an empty error means decoding must succeed with unit and pdu.
struct DecodeCase {
  const char* name;
  Bytes input;
  std::string error;  // empty: decodes to unit and pdu
  std::uint8_t unit = 0;
  Bytes pdu = {};
};

TEST(RtuDecode, Table) {
  // 255 bytes plus two CRC bytes make a 257-byte ADU, one over the limit.
  Bytes long_frame(255, 0x11);
  // The limits count the unit, the PDU and two CRC bytes, so 4 bytes leave a one-byte PDU and 256
  // leave 253. The two unit 248 rows show the CRC is checked before the unit. The three-byte row
  // shows length comes before the CRC.
  const std::vector<DecodeCase> cases = {
      {"read holding register", hex("01 03 00 00 00 01 84 0A"), "", 1, hex("03 00 00 00 01")},
      {"three bytes fail on length first", hex("01 03 84"),
       "invalid Modbus frame: RTU ADU length must be in 4..=256"},
      {"empty", {}, "invalid Modbus frame: RTU ADU length must be in 4..=256"},
      {"four bytes give a one-byte PDU", with_crc(hex("11 07")), "", 0x11, hex("07")},
      {"broadcast", with_crc(hex("00 06 00 01 00 05")), "", 0, hex("06 00 01 00 05")},
      {"bad crc", hex("01 03 00 00 00 01 84 0B"), "Modbus frame checksum mismatch"},
      {"crc bytes swapped", hex("01 03 00 00 00 01 0A 84"), "Modbus frame checksum mismatch"},
      {"unit 248 with a good crc", with_crc(hex("F8 03 00 00 00 01")),
       "invalid Modbus request: serial unit identifier must be in 0..=247"},
      {"unit 248 with a bad crc is a checksum error", hex("F8 03 00 00 00 01 00 00"),
       "Modbus frame checksum mismatch"},
      {"256 bytes is the longest", with_crc(Bytes(254, 0x01)), "", 1, Bytes(253, 0x01)},
      {"257 bytes", with_crc(long_frame),
       "invalid Modbus frame: RTU ADU length must be in 4..=256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_rtu_adu(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->unit_id, c.unit);
      EXPECT_EQ(r->pdu, c.pdu);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RtuEncode, FramesAndRefusals) {
  auto ok = encode_rtu_adu(1, hex("03 00 00 00 01"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, hex("01 03 00 00 00 01 84 0A"));

  // 247 is the highest unit allowed and 253 the longest PDU, giving 1 + 253 + 2 = 256 bytes.
  auto longest = encode_rtu_adu(247, Bytes(253, 0xAB));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 256U);
  auto back = decode_rtu_adu(*longest);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->unit_id, 247);
  EXPECT_EQ(back->pdu, Bytes(253, 0xAB));

  EXPECT_EQ(encode_rtu_adu(248, hex("03")).error().message(),
            "invalid Modbus request: serial unit identifier must be in 0..=247");
  // The unit is judged before the length.
  EXPECT_EQ(encode_rtu_adu(248, {}).error().message(),
            "invalid Modbus request: serial unit identifier must be in 0..=247");
  EXPECT_EQ(encode_rtu_adu(1, {}).error().message(),
            "invalid Modbus frame: RTU PDU length must be in 1..=253");
  EXPECT_EQ(encode_rtu_adu(1, Bytes(254, 0)).error().message(),
            "invalid Modbus frame: RTU PDU length must be in 1..=253");
}

TEST(AsciiDecode, Table) {
  const std::string odd = "invalid Modbus frame: ASCII ADU contains an odd number of hex digits";
  const std::string framing = "invalid Modbus frame: ASCII ADU must use ':' and CRLF framing";
  const std::string nonhex = "invalid Modbus frame: ASCII ADU contains a non-hex character";
  const std::string payload = "invalid Modbus frame: ASCII binary payload length is invalid";
  // Unit 0, 253 zero PDU bytes and LRC 0 make 255 bytes, which is 513 characters with ':' and
  // CRLF.
  std::string longest = ":" + std::string(2 * 255, '0') + "\r\n";  // 255 zero bytes sum to 0
  std::string too_long = ":" + std::string(2 * 256, '0') + "\r\n";
  // "eight characters" fails as framing rather than as an odd count, so a frame that is too short
  // is a framing error. In "two frames" the text between the first ':' and the last CRLF is 14 + 3
  // + 14 = 31 characters, so it fails as an odd count. In "nine characters" the LRC of 01 07 is
  // F8.
  const std::vector<DecodeCase> cases = {
      {"read holding register", chars(":010300000001FB\r\n"), "", 1, hex("03 00 00 00 01")},
      {"lower-case digits", chars(":010300000001fb\r\n"), "", 1, hex("03 00 00 00 01")},
      {"missing colon", chars("010300000001FB\r\n"), framing},
      {"missing CR LF", chars(":010300000001FB"), framing},
      {"LF only", chars(":010300000001FB\n"), framing},
      {"CR only", chars(":010300000001FB\r"), framing},
      {"LF CR reversed", chars(":010300000001FB\n\r"), framing},
      {"eight characters", chars(":01FF0\r\n"), framing},
      {"nine characters, three bytes", chars(":0107F8\r\n"), "", 1, hex("07")},
      {"odd count is judged before digits", chars(":0103000000G1FBX\r\n"), odd},
      {"thirteen digits", chars(":010300000001F\r\n"), odd},
      {"letter G", chars(":01030000G001FB\r\n"), nonhex},
      {"space", chars(":0103000 0001FB\r\n"), nonhex},
      {"bad LRC", chars(":010300000001FC\r\n"), "Modbus frame checksum mismatch"},
      {"255 bytes is the longest", chars(longest), "", 0, Bytes(253, 0)},
      {"256 bytes", chars(too_long), payload},
      {"unit 248", chars(":F8030000000104\r\n"),
       "invalid Modbus request: serial unit identifier must be in 0..=247"},
      {"two frames in one buffer", chars(":010300000001FB\r\n:010300000001FB\r\n"), odd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_ascii_adu(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->unit_id, c.unit);
      EXPECT_EQ(r->pdu, c.pdu);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(AsciiEncode, FramesAndRefusals) {
  auto ok = encode_ascii_adu(1, hex("03 00 00 00 01"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), ":010300000001FB\r\n");
  // 1 colon + 2 digits for each of 7 bytes (unit, five PDU bytes, LRC) + CR LF = 17.
  EXPECT_EQ(ok->size(), 17U);

  // Upper-case digits whatever the values.
  auto letters = encode_ascii_adu(0xAB, hex("FE DC"));
  ASSERT_TRUE(letters.has_value());
  // AB + FE + DC is 0x285, whose low byte 0x85 gives the LRC 0x7B.
  EXPECT_EQ(std::string(letters->begin(), letters->end()), ":ABFEDC7B\r\n");
  auto back = decode_ascii_adu(*letters);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pdu, hex("FE DC"));

  auto longest = encode_ascii_adu(0, Bytes(253, 0xFF));
  ASSERT_TRUE(longest.has_value());
  // 255 bytes at 2 digits each, plus 3 framing characters, make 513.
  EXPECT_EQ(longest->size(), 513U);
  EXPECT_TRUE(decode_ascii_adu(*longest).has_value());

  EXPECT_EQ(encode_ascii_adu(248, hex("03")).error().message(),
            "invalid Modbus request: serial unit identifier must be in 0..=247");
  // The encoder enforces both PDU length bounds, as the RTU encoder does.
  EXPECT_EQ(encode_ascii_adu(1, {}).error().message(),
            "invalid Modbus frame: ASCII PDU length must be in 1..=253");
  EXPECT_EQ(encode_ascii_adu(1, Bytes(254, 0)).error().message(),
            "invalid Modbus frame: ASCII PDU length must be in 1..=253");
}

}  // namespace
}  // namespace tarvo::modbus
