/*
 * Checks the Modbus PDU codec against fixed byte strings. A shared table of request PDUs, each
 * paired with either the request it must decode to or the exact error message, drives both the
 * decode test and a re-encode test. The re-encode test expects every successful row back byte for
 * byte, so a new success row must already be in the encoder's own form or be skipped there.
 * Response encoding is checked against hex text, and requests of every kind are round-tripped
 * through encode and decode. Sets of variant tags compared with kRequestKindCount make sure no
 * kind lacks a row, and the remaining tests pin the testing encoders, the exception code mapping
 * and the error message formats.
 */
#include "tarvo/modbus/pdu.hpp"

#include <gtest/gtest.h>

#include "tarvo/modbus/testing/hex.hpp"
#include "tarvo/modbus/testing/request_pdu.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

namespace tarvo::modbus {

namespace {

using tarvo::modbus::testing::encode_request_pdu;
using tarvo::modbus::testing::encode_write_file_record_response;
using tarvo::modbus::testing::encode_write_multiple_request;
using tarvo::modbus::testing::hex;
using tarvo::modbus::testing::to_hex;

// A header followed by `count` bytes of `fill`.
Bytes padded(std::string_view head, std::size_t count, std::uint8_t fill = 0) {
  // Builds long write PDUs without typing their data: padded("0F 00 00 07 B1 F7", 247) is the
  // 6-byte header plus 247 zero bytes, 253 bytes in all, so only the header fields matter to the
  // row.
  Bytes out = hex(head);
  out.insert(out.end(), count, fill);
  return out;
}

}  // namespace

// Readable failures: a request prints as its tag and its encoded bytes.
void PrintTo(const ModbusRequest& r, std::ostream* os) {
  *os << "request tag " << r.tag() << " [" << to_hex(encode_request_pdu(r)) << "]";
}

namespace {

using Req = ModbusRequest;
using Resp = ModbusResponse;

// One table row: with request set, decoding must succeed and compare equal to it; without it,
// decoding must fail with exactly the error text.
struct DecodeCase {
  const char* name;
  Bytes pdu;
  std::optional<ModbusRequest> request;  // absent: the error below
  std::string error;
};

// Builds the table afresh on each call for TableOfPdus and ReproducesTheWireBytesOfTheDecodeTable.
// In the file record rows 0x2706 is record 9990, so 11 records run past 9999; 0x2710 is record
// 10000; and 0x79 is 121 registers, the most a read row accepts.
std::vector<DecodeCase> decode_cases() {
  // ok and err each leave the other half of a row empty, so every row carries exactly one
  // expectation.
  const auto ok = [](const char* name, Bytes pdu, ModbusRequest r) {
    return DecodeCase{name, std::move(pdu), std::move(r), {}};
  };
  const auto err = [](const char* name, Bytes pdu, std::string e) {
    return DecodeCase{name, std::move(pdu), std::nullopt, std::move(e)};
  };
  // Rows compare whole messages, so these prefixes must match the invalid_frame and
  // invalid_request forms pinned in MessagesOfEveryKind.
  const std::string frame = "invalid Modbus frame: ";
  // In the long write rows the count byte decides which error wins. 1969 coils need 247 bytes
  // (0xF7), so the frame is consistent and the quantity limit fails. 2041 coils need 256 bytes,
  // which a count byte of 0xFF cannot state, so the frame check fails. 124 registers with 248
  // bytes and 128 registers with a count of 00 split the same way.
  const std::string request = "invalid Modbus request: ";
  // Several rows fix the order of checks. "fc 0x41 beats length" wants the function code judged
  // before the length. "quantity before range" has both a quantity of 126 and FF FF + 126 past
  // 0xFFFF, yet expects the quantity error. "read checks before write" fails both quantities but
  // expects the read one. Address limits are inclusive: holding from 0xFF83 for 125 ends at 0xFFFF
  // and passes, while 0xFF84 overruns.
  return {
      err("empty", {}, frame + "empty PDU"),
      err("fc 9", hex("09"), "unsupported Modbus function 0x09"),
      err("fc 0x8A", hex("8A 00 00"), "unsupported Modbus function 0x8A"),
      err("fc 0x41 beats length", hex("41"), "unsupported Modbus function 0x41"),
      // 1-4
      ok("read coils 2000", hex("01 00 00 07 D0"), Req::ReadCoils{0, 2000}),
      err("read coils 2001", hex("01 00 00 07 D1"), request + "read coil"),
      err("read coils 6 bytes", hex("01 00 00 00 01 00"), frame + "read request must be 5 bytes"),
      err("read coils 4 bytes", hex("01 00 00 00"), frame + "read request must be 5 bytes"),
      ok("read discrete inputs", hex("02 00 10 00 01"), Req::ReadDiscreteInputs{16, 1}),
      err("read discrete inputs 0", hex("02 00 10 00 00"), request + "read discrete input"),
      ok("holding last register FFFF", hex("03 FF 83 00 7D"),
         Req::ReadHoldingRegisters{0xFF83, 125}),
      err("holding beyond FFFF", hex("03 FF 84 00 7D"), request + "address range exceeds 0xFFFF"),
      err("holding 126", hex("03 00 00 00 7E"), request + "read holding register"),
      err("holding 0", hex("03 00 00 00 00"), request + "read holding register"),
      err("quantity before range", hex("03 FF FF 00 7E"), request + "read holding register"),
      ok("input registers", hex("04 00 00 00 7D"), Req::ReadInputRegisters{0, 125}),
      err("input registers 126", hex("04 00 00 00 7E"), request + "read input register"),
      // 5, 6
      ok("coil on", hex("05 00 0A FF 00"), Req::WriteSingleCoil{10, true}),
      ok("coil off", hex("05 00 0A 00 00"), Req::WriteSingleCoil{10, false}),
      err("coil 00FF", hex("05 00 0A 00 FF"),
          request + "single coil value must be 0x0000 or 0xFF00"),
      err("coil FFFF", hex("05 00 0A FF FF"),
          request + "single coil value must be 0x0000 or 0xFF00"),
      err("coil 4 bytes", hex("05 00 0A FF"), frame + "single write request must be 5 bytes"),
      ok("register any value", hex("06 FF FF AB CD"), Req::WriteSingleRegister{0xFFFF, 0xABCD}),
      err("register 6 bytes", hex("06 00 01 00 03 00"),
          frame + "single write request must be 5 bytes"),
      // 7, 8, 11, 12, 17, 24, 43
      ok("exception status", hex("07"), Req::ReadExceptionStatus{}),
      err("exception status 2 bytes", hex("07 00"),
          frame + "invalid diagnostic or extended request"),
      ok("diagnostics", hex("08 00 04 A5 37"), Req::Diagnostics{4, 0xA537}),
      err("diagnostics 4 bytes", hex("08 00 00 00"),
          frame + "invalid diagnostic or extended request"),
      ok("event counter", hex("0B"), Req::GetCommEventCounter{}),
      err("event counter 2 bytes", hex("0B 00"), frame + "invalid diagnostic or extended request"),
      ok("event log", hex("0C"), Req::GetCommEventLog{}),
      ok("server id", hex("11"), Req::ReportServerId{}),
      err("server id 2 bytes", hex("11 01"), frame + "invalid diagnostic or extended request"),
      ok("fifo", hex("18 04 DE"), Req::ReadFifoQueue{0x04DE}),
      err("fifo 2 bytes", hex("18 00"), frame + "invalid diagnostic or extended request"),
      ok("identification", hex("2B 0E 04 02"), Req::ReadDeviceIdentification{4, 2}),
      err("identification MEI 0D", hex("2B 0D 01 00"),
          frame + "invalid diagnostic or extended request"),
      err("identification code 0", hex("2B 0E 00 00"),
          frame + "invalid diagnostic or extended request"),
      err("identification code 5", hex("2B 0E 05 00"),
          frame + "invalid diagnostic or extended request"),
      err("identification 5 bytes", hex("2B 0E 01 00 00"),
          frame + "invalid diagnostic or extended request"),
      // 22
      ok("mask write", hex("16 00 04 F2 F2 00 25"), Req::MaskWriteRegister{4, 0xF2F2, 0x0025}),
      err("mask write 6 bytes", hex("16 00 04 F2 F2 00"),
          frame + "mask write request must be 7 bytes"),
      // 15
      ok("coils 10, high bits ignored", hex("0F 00 13 00 0A 02 CD FD"),
         Req::WriteMultipleCoils{19, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}}),
      err("coils too short", hex("0F 00 13 00 01 01"), frame + "multiple coil request too short"),
      err("coils 10 need 8 bytes", hex("0F 00 13 00 0A 02 CD"),
          frame + "invalid multiple coil byte count"),
      err("coils byte count 1 for 10", hex("0F 00 13 00 0A 01 CD"),
          frame + "invalid multiple coil byte count"),
      err("coils quantity 0", hex("0F 00 13 00 00 00 00"),
          frame + "invalid multiple coil byte count"),
      err("coils 1969", padded("0F 00 00 07 B1 F7", 247), request + "write coil"),
      err("coils 2041", padded("0F 00 00 07 F9 FF", 255),
          frame + "invalid multiple coil byte count"),
      err("coils beyond FFFF", hex("0F FF FF 00 02 01 03"),
          request + "address range exceeds 0xFFFF"),
      // 16
      ok("registers", hex("10 00 01 00 02 04 00 0A 01 02"),
         Req::WriteMultipleRegisters{1, {0x000A, 0x0102}}),
      err("registers too short", hex("10 00 01 00 01 02 00"),
          frame + "multiple register request too short"),
      err("registers count mismatch", hex("10 00 01 00 02 02 00 0A 01 02"),
          frame + "invalid multiple register byte count"),
      err("registers 124", padded("10 00 00 00 7C F8", 248), request + "write register"),
      err("registers 128", padded("10 00 00 00 80 00", 256),
          frame + "invalid multiple register byte count"),
      err("registers beyond FFFF", hex("10 FF FF 00 02 04 00 01 00 02"),
          request + "address range exceeds 0xFFFF"),
      // 23
      ok("read/write", hex("17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF"),
         Req::ReadWriteMultipleRegisters{3, 6, 14, {0xFF, 0xFF, 0xFF}}),
      err("read/write too short", hex("17 00 03 00 06 00 0E 00 01 02 00"),
          frame + "read/write request too short"),
      err("read/write count mismatch", hex("17 00 03 00 06 00 0E 00 01 04 00 01"),
          frame + "invalid read/write byte count"),
      err("read/write read 0", hex("17 00 03 00 00 00 0E 00 01 02 00 01"),
          request + "read/write read"),
      err("read/write read range", hex("17 FF FF 00 02 00 00 00 01 02 00 01"),
          request + "address range exceeds 0xFFFF"),
      err("read/write write 122", padded("17 00 00 00 01 00 00 00 7A F4", 244),
          request + "read/write write"),
      err("read checks before write", padded("17 00 00 00 00 00 00 00 7A F4", 244),
          request + "read/write read"),
      err("read/write write range", hex("17 00 00 00 01 FF FF 00 02 04 00 01 00 02"),
          request + "address range exceeds 0xFFFF"),
      // 20
      ok("read file two subs", hex("14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02"),
         Req::ReadFileRecord{{{4, 1, 2}, {3, 9, 2}}}),
      ok("read file 121 registers", hex("14 07 06 00 01 00 00 00 79"),
         Req::ReadFileRecord{{{1, 0, 121}}}),
      err("read file byte count 8", hex("14 08 06 00 01 00 00 00 01 00"),
          frame + "invalid read file record byte count"),
      err("read file length mismatch", hex("14 07 06 00 01 00 00 00 01 00"),
          frame + "invalid read file record byte count"),
      err("read file too short", hex("14 07"), frame + "invalid read file record byte count"),
      err("read file reference 7", hex("14 07 07 00 01 00 00 00 01"),
          frame + "file record reference type must be 0x06"),
      err("read file 122 registers", hex("14 07 06 00 01 00 00 00 7A"),
          request + "read file response exceeds 245 data bytes"),
      err("read file 9990 + 11", hex("14 07 06 00 01 27 06 00 0B"),
          request + "file record range exceeds record 9999"),
      err("read file file 0", hex("14 07 06 00 00 00 00 00 01"),
          request + "invalid file record range"),
      err("read file record 10000", hex("14 07 06 00 01 27 10 00 01"),
          request + "invalid file record range"),
      err("read file length 0", hex("14 07 06 00 01 00 00 00 00"),
          request + "invalid file record range"),
      // 21
      ok("write file", hex("15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D"),
         Req::WriteFileRecord{{{4, 7, {0x06AF, 0x04BE, 0x100D}}}}),
      ok("write file two subs", hex("15 12 06 00 01 00 00 00 01 00 05 06 00 02 27 0F 00 01 00 06"),
         Req::WriteFileRecord{{{1, 0, {5}}, {2, 9999, {6}}}}),
      err("write file spare bytes", hex("15 0C 06 00 01 00 00 00 01 00 05 06 00 01"),
          frame + "invalid write file sub-request"),
      err("write file reference 5", hex("15 09 05 00 01 00 00 00 01 00 05"),
          frame + "invalid write file sub-request"),
      err("write file truncated", hex("15 09 06 00 01 00 00 00 02 00 05"),
          frame + "truncated write file record data"),
      err("write file length 0", hex("15 09 06 00 01 00 00 00 00 AA BB"),
          request + "invalid file record range"),
      err("write file file 0", hex("15 09 06 00 00 00 00 00 01 00 05"),
          request + "invalid file record range"),
      err("write file 9999 + 2", hex("15 0B 06 00 01 27 0F 00 02 00 01 00 02"),
          request + "file record range exceeds record 9999"),
      err("write file byte count mismatch", hex("15 0A 06 00 01 00 00 00 01 00 05"),
          frame + "invalid write file record byte count"),
      err("write file too short", hex("15 08 06 00 01 00 00 00 01 00"),
          frame + "invalid write file record byte count"),
  };
}

// A fatal ASSERT_* returns from the whole test, so a row that succeeds or fails the wrong way
// stops the rows after it; SCOPED_TRACE names the row in every failure.
TEST(DecodeRequestPdu, TableOfPdus) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_request_pdu(c.pdu);
    if (c.request) {
      // On an unexpected failure the streamed text shows the decoder's own message.
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(*decoded, *c.request);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // Only the message is compared here; the error kind is checked separately in the next test.
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

// Compares whole ModbusError values, so the kind as well as the text must match; "03 00" is two
// bytes and fails on length.
TEST(DecodeRequestPdu, ErrorKindsMatchWhatTheServersAnswer) {
  // The servers answer UnsupportedFunction with exception 1, all else with 3.
  EXPECT_EQ(decode_request_pdu(hex("09")).error(), ModbusError::unsupported_function(9));
  EXPECT_EQ(decode_request_pdu(hex("03 00 00 00 00")).error(),
            ModbusError::invalid_request("read holding register"));
  EXPECT_EQ(decode_request_pdu(hex("03 00")).error(),
            ModbusError::invalid_frame("read request must be 5 bytes"));
}

// pdu is hex text, parsed with hex() only when compared.
struct ResponseCase {
  const char* name;
  ModbusResponse response;
  const char* pdu;
};

TEST(EncodeResponsePdu, TableOfResponses) {
  // Turns a string into its bytes, for the identification object values.
  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // Packing and derived fields in these rows: coils go least significant bit first, so {1,0,1} is
  // 05 and nine inputs are FF 01. The fifo byte count 6 covers the 2-byte count field and two
  // registers. The event log count 7 is three 16-bit fields plus one event. An exception sets bit
  // 0x80 of the function code, so 3 becomes 83 and 0x85 stays 85. "more follows" is written as FF.
  const std::vector<ResponseCase> cases = {
      {"read coils", Resp::ReadCoils{{true, false, true}}, "01 01 05"},
      {"read coils none", Resp::ReadCoils{}, "01 00"},
      {"discrete inputs 9", Resp::ReadDiscreteInputs{{1, 1, 1, 1, 1, 1, 1, 1, 1}}, "02 02 FF 01"},
      {"holding", Resp::ReadHoldingRegisters{{0x1234, 0x0001}}, "03 04 12 34 00 01"},
      {"input", Resp::ReadInputRegisters{{0x000A}}, "04 02 00 0A"},
      {"single coil on", Resp::WriteSingleCoil{10, true}, "05 00 0A FF 00"},
      {"single coil off", Resp::WriteSingleCoil{10, false}, "05 00 0A 00 00"},
      {"single register", Resp::WriteSingleRegister{1, 3}, "06 00 01 00 03"},
      {"multiple coils", Resp::WriteMultipleCoils{0x13, 10}, "0F 00 13 00 0A"},
      {"multiple registers", Resp::WriteMultipleRegisters{1, 2}, "10 00 01 00 02"},
      {"mask write", Resp::MaskWriteRegister{4, 0xF2F2, 0x0025}, "16 00 04 F2 F2 00 25"},
      {"read/write", Resp::ReadWriteMultipleRegisters{{0x00FE, 0x0ACD}}, "17 04 00 FE 0A CD"},
      {"exception status", Resp::ReadExceptionStatus{0x6D}, "07 6D"},
      {"diagnostics", Resp::Diagnostics{1, 0xFF00}, "08 00 01 FF 00"},
      {"event counter", Resp::GetCommEventCounter{0, 0x0108}, "0B 00 00 01 08"},
      {"event log", Resp::GetCommEventLog{0, 1, 1, {4}}, "0C 07 00 00 00 01 00 01 04"},
      {"server id", Resp::ReportServerId{{0x41, 0xFF, 0x07}}, "11 03 41 FF 07"},
      {"fifo", Resp::ReadFifoQueue{{1, 2}}, "18 00 06 00 02 00 01 00 02"},
      {"fifo empty", Resp::ReadFifoQueue{}, "18 00 02 00 00"},
      {"identification",
       Resp::ReadDeviceIdentification{
           1, 1, false, 0, {{0, text("Tarvo")}, {1, text("Quelta")}, {2, text("0.1.0")}}},
       "2B 0E 01 01 00 00 03 00 05 54 61 72 76 6F 01 06 51 75 65 6C 74 61 02 05 30 2E 31 2E 30"},
      {"identification more follows", Resp::ReadDeviceIdentification{2, 0x81, true, 5, {}},
       "2B 0E 02 81 FF 05 00"},
      {"read file", Resp::ReadFileRecord{{{0x0DFE, 0x0020}, {0x33CD}}},
       "14 0A 05 06 0D FE 00 20 03 06 33 CD"},
      {"write file", Resp::WriteFileRecord{{{4, 7, {0x06AF, 0x04BE, 0x100D}}}},
       "15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D"},
      {"exception", Resp::Exception{3, ExceptionCode::IllegalDataAddress}, "83 02"},
      {"exception of a high code", Resp::Exception{0x85, ExceptionCode::IllegalFunction}, "85 01"},
      {"exception 11", Resp::Exception{0x2B, ExceptionCode::GatewayTargetFailedToRespond}, "AB 0B"},
  };
  // Each row's tag is collected; twenty distinct kinds are expected, one per request kind plus the
  // Exception row.
  std::set<std::size_t> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(encode_response_pdu(c.response)), to_hex(hex(c.pdu)));
    tags.insert(c.response.tag());
  }
  EXPECT_EQ(tags.size(), kRequestKindCount + 1) << "every response kind has a row";
}

TEST(EncodeResponsePdu, CountsAreCutToTheirField) {
  // 300 registers: byte count 600 keeps its low 8 bits (0x58).
  const Bytes pdu =
      encode_response_pdu(Resp::ReadHoldingRegisters{std::vector<std::uint16_t>(300, 0)});
  // The data is still written in full: function code, count byte, then 600 data bytes; only the
  // count field is cut.
  ASSERT_EQ(pdu.size(), 2u + 600u);
  EXPECT_EQ(pdu[1], 0x58);
}

// One request of every kind, with lists and the edge values of their fields.
std::vector<ModbusRequest> one_request_of_each_kind() {
  // 1968 coils, the largest count decode accepts (the 1969 row fails), fill exactly 246 bytes;
  // setting every third coil gives a bit pattern that differs from byte to byte.
  std::vector<bool> coils(1968);
  for (std::size_t i = 0; i < coils.size(); i += 3) coils[i] = true;
  // Address ranges end exactly at 0xFFFF: 0xF830 + 2000, 0xFF83 + 125, 0xFF85 + 123 and 0xFF87 +
  // 121 each reach 65536, one past the last address. The file records end at record 9999 (9990 +
  // 10). The quantities are the largest the decode table accepts.
  return {
      Req::ReadCoils{0xF830, 2000},
      Req::ReadDiscreteInputs{7, 1},
      Req::ReadHoldingRegisters{0xFF83, 125},
      Req::ReadInputRegisters{0x1234, 3},
      Req::WriteSingleCoil{0xFFFF, true},
      Req::WriteSingleRegister{2, 0x8001},
      Req::WriteMultipleCoils{0, coils},
      Req::WriteMultipleRegisters{0xFF85, std::vector<std::uint16_t>(123, 0xBEEF)},
      Req::MaskWriteRegister{4, 0xF2F2, 0x0025},
      Req::ReadWriteMultipleRegisters{0xFF83, 125, 0xFF87, std::vector<std::uint16_t>(121, 0x0102)},
      Req::ReadExceptionStatus{},
      Req::Diagnostics{0xFFFF, 0x1234},
      Req::GetCommEventCounter{},
      Req::GetCommEventLog{},
      Req::ReportServerId{},
      Req::ReadFifoQueue{0x04DE},
      Req::ReadDeviceIdentification{3, 0xFF},
      Req::ReadFileRecord{{{1, 0, 8}, {0xFFFF, 9999, 1}, {3, 9990, 10}}},
      Req::WriteFileRecord{{{1, 2, {201, 202}},
                            {0xFFFF, 9999, {0xFFFF}},
                            {5, 0, std::vector<std::uint16_t>(100, 7)}}},
  };
}

// Encoding must put the function code first, and decoding must give back an equal request; the
// distinct tags must number kRequestKindCount, so no kind is left out.
TEST(EncodeRequestPdu, RoundTripsEveryKind) {
  std::set<std::size_t> tags;
  for (const auto& request : one_request_of_each_kind()) {
    // Uses the PrintTo above, so a failure shows the tag and the encoded bytes.
    SCOPED_TRACE(::testing::PrintToString(request));
    const Bytes pdu = encode_request_pdu(request);
    // Asserted first so pdu[0] is never read from an empty vector.
    ASSERT_FALSE(pdu.empty());
    EXPECT_EQ(pdu[0], request.function_code());
    const auto decoded = decode_request_pdu(pdu);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, request);
    tags.insert(request.tag());
  }
  EXPECT_EQ(tags.size(), kRequestKindCount);
}

TEST(EncodeRequestPdu, ReproducesTheWireBytesOfTheDecodeTable) {
  // Packing rule: unused high bits of the last coil byte are written as 0.
  for (const auto& c : decode_cases()) {
    // In the skipped row, CD gives coils 1,0,1,1,0,0,1,1 least significant bit first, and only the
    // low two bits (1, 0) of the last byte FD count; the encoder writes that byte as 01, which the
    // check just below expects.
    if (!c.request || std::string_view(c.name) == "coils 10, high bits ignored") continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(encode_request_pdu(*c.request)), to_hex(c.pdu));
  }
  EXPECT_EQ(to_hex(encode_request_pdu(Req::WriteMultipleCoils{19, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}})),
            "0F 00 13 00 0A 02 CD 01");
}

TEST(RequestEncoders, WriteMultipleAndFileRecord) {
  // The arguments are function code, address, quantity and payload; the byte count (04) comes from
  // the payload length, not from the quantity.
  EXPECT_EQ(to_hex(encode_write_multiple_request(16, 1, 2, hex("00 0A 01 02"))),
            "10 00 01 00 02 04 00 0A 01 02");
  EXPECT_EQ(to_hex(encode_write_multiple_request(15, 0x13, 10, hex("CD 01"))),
            "0F 00 13 00 0A 02 CD 01");
  // The payload length is cut to its low 8 bits.
  EXPECT_EQ(encode_write_multiple_request(16, 0, 150, Bytes(300, 0))[5], 300 & 0xFF);
  // The write file record response repeats the request layout, the same bytes as the "write file"
  // decode row.
  const std::vector<FileRecordWrite> writes = {{4, 7, {0x06AF, 0x04BE, 0x100D}}};
  EXPECT_EQ(to_hex(encode_write_file_record_response(writes)),
            "15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D");
}

// The nine known codes map to themselves and to their names; any other byte becomes
// ServerDeviceFailure, so mapping such a byte back does not return the input.
TEST(ExceptionCode, FromByteAndNames) {
  const std::vector<std::pair<std::uint8_t, const char*>> known = {
      {1, "IllegalFunction"},
      {2, "IllegalDataAddress"},
      {3, "IllegalDataValue"},
      {4, "ServerDeviceFailure"},
      {5, "Acknowledge"},
      {6, "ServerDeviceBusy"},
      {8, "MemoryParityError"},
      {10, "GatewayPathUnavailable"},
      {11, "GatewayTargetFailedToRespond"},
  };
  for (const auto& [value, name] : known) {
    const ExceptionCode code = exception_code_from_u8(value);
    EXPECT_EQ(exception_code_value(code), value);
    EXPECT_EQ(exception_code_name(code), name);
  }
  for (std::uint8_t other : {0, 7, 9, 12, 200, 255}) {
    EXPECT_EQ(exception_code_from_u8(other), ExceptionCode::ServerDeviceFailure) << int(other);
  }
  // The check the project's fault profiles use knows exactly these nine.
  for (int value = 0; value <= 255; ++value) {
    // Every byte value is tried, so is_exception_code must accept exactly the nine listed values
    // and no other.
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [&](const auto& row) { return row.first == value; });
    EXPECT_EQ(is_exception_code(static_cast<std::uint8_t>(value)), listed) << value;
  }
}

// Pins each factory's message text, including edge numbers such as transaction id 65535 and unit
// 255, printed in decimal.
TEST(ModbusError, MessagesOfEveryKind) {
  const std::vector<std::pair<ModbusError, const char*>> cases = {
      {ModbusError::incomplete(7, 3), "incomplete Modbus frame: needed 7 bytes, got 3"},
      {ModbusError::invalid_frame("empty PDU"), "invalid Modbus frame: empty PDU"},
      {ModbusError::checksum_mismatch(), "Modbus frame checksum mismatch"},
      {ModbusError::unsupported_function(0x0A), "unsupported Modbus function 0x0A"},
      {ModbusError::invalid_request("write coil"), "invalid Modbus request: write coil"},
      {ModbusError::exception_response(ExceptionCode::IllegalDataAddress),
       "Modbus exception response: IllegalDataAddress"},
      {ModbusError::transaction_mismatch(1, 65535),
       "transaction mismatch: expected 1, received 65535"},
      {ModbusError::unit_mismatch(1, 255), "unit mismatch: expected 1, received 255"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace tarvo::modbus
