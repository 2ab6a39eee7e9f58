/*
 * Drives the device store along the servers' path: a hex request PDU is decoded, dispatched
 * against a store seeded with 10,000 points per area, and the response or exception response is
 * encoded back to hex for comparison. StoreFixture gives each case its own store and takes
 * snapshots under a shared lock, so counters, the event log and change_counter can be checked
 * after each request. Other tests call the store functions directly, or test window coverage, unit
 * filtering, construction limits and the tick's point writes. Counters add up across requests on
 * one fixture, so expected counts depend on the order of the calls before them.
 */
#include "tarvo/modbus/store.hpp"

#include <gtest/gtest.h>

#include "tarvo/modbus/testing/hex.hpp"

#include <string>

namespace tarvo::modbus {
namespace {

using tarvo::modbus::testing::hex;
using tarvo::modbus::testing::to_hex;

// Gives the hex of the text's ASCII bytes, so expected identification and server id responses can
// be built from readable strings.
std::string ascii_hex(std::string_view text) { return to_hex(Bytes(text.begin(), text.end())); }

// A seeded store of 10,000 points per area, served the way the servers do:
// decode, dispatch, answer with the response or the exception response.
struct StoreFixture {
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};

  // A null windows pointer leaves the full layout, where check_windows refuses nothing.
  explicit StoreFixture(std::shared_ptr<const StoreWindows> windows = nullptr) {
    handle.windows = std::move(windows);
  }

  // A failed decode comes back as text, so the mismatch shows in the expectation instead of
  // stopping the test.
  std::string serve(std::string_view pdu, std::uint8_t unit = 1) {
    auto request = decode_request_pdu(hex(pdu));
    if (!request) return "decode failed: " + request.error().message();
    // The function code comes from the first PDU byte, so a refusal is encoded with the high bit
    // set: a refused "03 ..." answers "83 02".
    const std::uint8_t fc = hex(pdu)[0];
    return to_hex(
        encode_response_pdu(response_or_exception(dispatch_request(handle, unit, *request), fc)));
  }

  // Dispatches through a UnitFilter instead of the handle, so the unit id decides whether the
  // store is reached at all.
  std::string serve_tcp(const UnitFilter& filter, std::string_view pdu, std::uint8_t unit) {
    auto request = decode_request_pdu(hex(pdu));
    if (!request) return "decode failed: " + request.error().message();
    const std::uint8_t fc = hex(pdu)[0];
    return to_hex(encode_response_pdu(
        response_or_exception(dispatch_unit_request(filter, unit, *request), fc)));
  }

  // Returns a copy taken under the shared lock, so the checks that follow hold no lock.
  DeviceStore snapshot() const {
    auto guard = handle.store->lock_shared();
    return *guard;
  }
};

// Each row also sets the expected event_count and event log size, which must equal message_count;
// change_counter stays 0 unless a write lands.
struct ServeCase {
  const char* name;
  const char* pdu;
  std::string response;
  std::uint16_t message_count = 1;  // after the request
  std::uint64_t change_counter = 0;
};

TEST(DeviceStore, RequestTableOnAFreshStore) {
  const std::string server_id = ascii_hex("Tarvo Quelta");
  const std::vector<ServeCase> cases = {
      // Area boundaries: 10,000 points, the last at 9,999.
      {"read 1 holding at 9999", "03 27 0F 00 01", "03 02 00 00"},
      {"read 2 holding at 9999", "03 27 0F 00 02", "83 02"},
      {"read 1 coil at 9999", "01 27 0F 00 01", "01 01 00"},
      {"read 2 discrete at 9999", "02 27 0F 00 02", "82 02"},
      {"read input far beyond", "04 FF 00 00 10", "84 02"},
      {"write coil at 10000", "05 27 10 FF 00", "85 02"},
      {"write coil at 9999", "05 27 0F FF 00", "05 27 0F FF 00", 1, 1},
      {"write register at 10000", "06 27 10 00 01", "86 02"},
      {"write register", "06 00 05 12 34", "06 00 05 12 34", 1, 1},
      {"write 2 coils at 9999", "0F 27 0F 00 02 01 03", "8F 02"},
      {"write 10 coils", "0F 00 13 00 0A 02 CD 01", "0F 00 13 00 0A", 1, 1},
      {"write 2 registers at 9999", "10 27 0F 00 02 04 00 01 00 02", "90 02"},
      {"write 1 register at 9999", "10 27 0F 00 01 02 00 05", "10 27 0F 00 01", 1, 1},
      {"mask write at 10000", "16 27 10 F2 F2 00 25", "96 02"},
      {"mask write of 0", "16 00 04 F2 F2 00 25", "16 00 04 F2 F2 00 25", 1, 1},
      {"read/write reads what it wrote", "17 00 02 00 02 00 03 00 01 02 AB CD", "17 04 00 00 AB CD",
       1, 1},
      {"read/write read beyond", "17 27 0F 00 02 00 00 00 01 02 00 01", "97 02"},
      {"read/write write beyond", "17 00 00 00 01 27 0F 00 02 04 00 01 00 02", "97 02"},
      // Diagnostics, counters and the event log.
      {"exception status", "07", "07 00"},
      {"diagnostics echo", "08 00 00 A5 37", "08 00 00 A5 37"},
      {"diagnostics restart", "08 00 01 FF 00", "08 00 01 FF 00", 0},
      {"diagnostics register", "08 00 02 12 34", "08 00 02 00 00"},
      {"diagnostics clear", "08 00 0A 12 34", "08 00 0A 00 00", 0},
      {"diagnostics 4 unsupported", "08 00 04 00 00", "88 01"},
      {"diagnostics FFFF unsupported", "08 FF FF 00 00", "88 01"},
      {"event counter first", "0B", "0B 00 00 00 01"},
      {"event log first", "0C", "0C 07 00 00 00 01 00 01 04"},
      {"server id", "11", "11 0E " + server_id + " FF 01"},
      // FIFO, files, identification (the seeded contents).
      {"fifo 0", "18 00 00", "18 00 12 00 08 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08"},
      {"fifo 1", "18 00 01", "98 02"},
      {"file 1 record 2", "14 07 06 00 01 00 02 00 08",
       "14 12 11 06 00 C9 00 CA 00 CB 00 CC 00 CD 00 CE 00 CF 00 D0"},
      {"file 1 record 4 and 0", "14 0E 06 00 01 00 04 00 08 06 00 01 00 00 00 08",
       "14 24 11 06 01 91 01 92 01 93 01 94 01 95 01 96 01 97 01 98 "
       "11 06 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08"},
      {"file record part", "14 07 06 00 01 00 02 00 04", "94 03"},
      {"file 2 missing", "14 07 06 00 02 00 02 00 08", "94 02"},
      {"first failing sub-request decides", "14 0E 06 00 02 00 00 00 08 06 00 01 00 00 00 04",
       "94 02"},
      {"identification stream from 0", "2B 0E 01 00",
       "2B 0E 01 01 00 00 03 00 05 " + ascii_hex("Tarvo") + " 01 06 " + ascii_hex("Quelta") +
           " 02 05 " + ascii_hex("0.1.0")},
      {"identification code 3 from 1", "2B 0E 03 01",
       "2B 0E 03 01 00 00 02 01 06 " + ascii_hex("Quelta") + " 02 05 " + ascii_hex("0.1.0")},
      {"identification individual 2", "2B 0E 04 02",
       "2B 0E 04 01 00 00 01 02 05 " + ascii_hex("0.1.0")},
      {"identification stream from 3", "2B 0E 01 03", "AB 02"},
      {"identification individual 3", "2B 0E 04 03", "AB 02"},
  };
  // Each row gets its own fixture, so its counts start at zero; the restart and clear rows expect
  // 0 because they reset the counters, their own request included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    EXPECT_EQ(f.serve(c.pdu), c.response);
    // For example, "03 27 0F 00 01" reads register 0x270F = 9999, the last one, while quantity 2
    // would reach 10000 and gets exception 2.
    const DeviceStore s = f.snapshot();
    EXPECT_EQ(s.message_count, c.message_count);
    EXPECT_EQ(s.event_count, c.message_count);
    EXPECT_EQ(s.event_log.size(), c.message_count);
    EXPECT_EQ(s.change_counter, c.change_counter);
  }
}

TEST(DeviceStore, SequencesSeeEarlierRequests) {
  StoreFixture f;
  // Requests on one fixture build on each other: register 4 is 0x12 before the mask write.
  EXPECT_EQ(f.serve("06 00 04 00 12"), "06 00 04 00 12");
  EXPECT_EQ(f.serve("16 00 04 F2 F2 00 25"), "16 00 04 F2 F2 00 25");
  // The mask write gives (0x12 AND 0xF2F2) OR (0x25 AND NOT 0xF2F2) = 0x12 OR 0x05 = 0x17.
  EXPECT_EQ(f.serve("03 00 04 00 01"), "03 02 00 17");
  EXPECT_EQ(f.serve("0F 00 13 00 0A 02 CD 01"), "0F 00 13 00 0A");
  EXPECT_EQ(f.serve("01 00 13 00 0A"), "01 02 CD 01");
  // Reading a FIFO queue leaves it as it was.
  EXPECT_EQ(f.serve("18 00 00"), f.serve("18 00 00"));
  // A new file record reads back with its own length.
  EXPECT_EQ(f.serve("15 0B 06 00 03 00 0A 00 02 12 34 56 78"),
            "15 0B 06 00 03 00 0A 00 02 12 34 56 78");
  // The byte 05 is one reference-type byte plus the four data bytes of the two-word record.
  EXPECT_EQ(f.serve("14 07 06 00 03 00 0A 00 02"), "14 06 05 06 12 34 56 78");
  // Rewriting a record replaces it whatever its old length.
  EXPECT_EQ(f.serve("15 09 06 00 01 00 02 00 01 00 07"), "15 09 06 00 01 00 02 00 01 00 07");
  // Record 2 now holds one word, so asking for eight gives exception 3.
  EXPECT_EQ(f.serve("14 07 06 00 01 00 02 00 08"), "94 03");
  EXPECT_EQ(f.serve("14 07 06 00 01 00 02 00 01"), "14 04 03 06 00 07");
  // The log and the counters include the current request.
  EXPECT_EQ(f.serve("0C"), "0C 13 00 00 00 0D 00 0D 04 04 04 04 04 04 04 04 04 04 04 04 04");
  // A restart empties the log; the next request is the first again.
  EXPECT_EQ(f.serve("08 00 01 00 00"), "08 00 01 00 00");
  EXPECT_EQ(f.serve("0B"), "0B 00 00 00 01");
  EXPECT_EQ(f.serve("0C"), "0C 08 00 00 00 02 00 02 04 04");
  // Exceptions count as requests too.
  EXPECT_EQ(f.serve("08 00 04 00 00"), "88 01");
  // After the restart: 0B, 0C, the refused diagnostics request and this 0B make four.
  EXPECT_EQ(f.serve("0B"), "0B 00 00 00 04");
}

TEST(DeviceStore, ChangeCounterMovesOncePerWriteRequest) {
  StoreFixture f;
  f.serve("10 00 00 00 03 06 00 01 00 02 00 03");  // 3 points: + 1
  f.serve("06 00 00 00 01");                       // same value: + 1
  f.serve("0F 00 00 00 01 01 00");                 // + 1
  f.serve("17 00 00 00 01 00 00 00 01 02 00 01");  // + 1
  f.serve("03 00 00 00 7D");                       // reads: nothing
  f.serve("06 27 10 00 01");                       // refused: nothing
  f.serve("15 09 06 00 03 00 00 00 01 00 01");     // file records: nothing
  f.serve("08 00 0A 00 00");                       // diagnostics: nothing
  // Four requests store data, and each moves the counter by exactly one.
  EXPECT_EQ(f.snapshot().change_counter, 4u);
}

// Function 23 used to apply its write before checking the read range, so a
// client got exception 2 while the registers had changed. Every check now
// comes first: quantities (3), then ranges (2), write range before read.
TEST(DeviceStore, ReadWriteMultipleRefusalChangesNothing) {
  struct Case {
    const char* name;
    std::uint16_t read_address, read_quantity, write_address;
    std::vector<std::uint16_t> values;
    ExceptionCode code;
  };
  // Quantities are checked before ranges, so an empty write or a read of 0 gives exception 3 even
  // when the other range lies beyond the area.
  const std::vector<Case> cases = {
      {"read range beyond", 9999, 2, 0, {7, 8}, ExceptionCode::IllegalDataAddress},
      {"write range beyond", 0, 1, 9999, {7, 8}, ExceptionCode::IllegalDataAddress},
      {"empty write, read beyond", 9999, 2, 0, {}, ExceptionCode::IllegalDataValue},
      {"read 0, write beyond", 0, 0, 9999, {7, 8}, ExceptionCode::IllegalDataValue},
      {"both beyond", 9999, 2, 9999, {7, 8}, ExceptionCode::IllegalDataAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    const auto result = store_read_write_registers(f.handle, 1, c.read_address, c.read_quantity,
                                                   c.write_address, c.values);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.code);
    const DeviceStore s = f.snapshot();
    EXPECT_EQ(s.change_counter, 0u);
    // Registers 0 and 9999 are the write targets of these rows, so they stay 0 only if nothing was
    // written before the refusal.
    EXPECT_EQ(s.holding_registers[0], 0);
    EXPECT_EQ(s.holding_registers[9999], 0);
    EXPECT_EQ(s.message_count, 1);  // an executed request all the same
  }
}

TEST(DeviceStore, ZeroQuantityCalledDirectlyIsCountedAndRefused) {
  StoreFixture f;
  // Calls that take the handle pass unit 1; the file and identification calls take the guarded
  // store itself and no unit.
  EXPECT_EQ(store_read_coils(f.handle, 1, 0, 0).error(), ExceptionCode::IllegalDataValue);
  EXPECT_EQ(store_read_input_registers(f.handle, 1, 0, 0).error(), ExceptionCode::IllegalDataValue);
  EXPECT_EQ(store_write_multiple_coils(f.handle, 1, 0, {}).error(),
            ExceptionCode::IllegalDataValue);
  EXPECT_EQ(store_write_multiple_registers(f.handle, 1, 0, {}).error(),
            ExceptionCode::IllegalDataValue);
  EXPECT_EQ(
      store_write_file_record(*f.handle.store, std::vector<FileRecordWrite>{{1, 0, {}}}).error(),
      ExceptionCode::IllegalDataValue);
  EXPECT_EQ(store_read_device_identification(*f.handle.store, 0, 0).error(),
            ExceptionCode::IllegalDataValue);
  // An empty list of reads succeeds with an empty result, and it still counts as a request.
  EXPECT_TRUE(store_read_file_record(*f.handle.store, {})->empty());
  const DeviceStore s = f.snapshot();
  // All seven direct calls are counted, the six refused ones included.
  EXPECT_EQ(s.message_count, 7);
  EXPECT_EQ(s.event_log.size(), 7u);
  EXPECT_EQ(s.change_counter, 0u);
}

TEST(DeviceStore, CountersWrapAndTheLogKeeps64) {
  StoreFixture f;
  for (int i = 0; i < 64; ++i) f.serve("07");
  EXPECT_EQ(f.snapshot().event_log.size(), 64u);
  f.serve("07");
  EXPECT_EQ(f.snapshot().event_log.size(), 64u);
  // 64 + 1 + 65,471 = 65,536 requests, so the 16-bit counters wrap to 0.
  for (int i = 65; i < 65536; ++i) f.serve("07");
  const DeviceStore s = f.snapshot();
  EXPECT_EQ(s.message_count, 0);
  EXPECT_EQ(s.event_count, 0);
  // After the wrap, the next request counts as 1, because the counters include the current
  // request.
  EXPECT_EQ(f.serve("0B"), "0B 00 00 00 01");
}

// Records are never removed, so without a cap a client could grow the store
// until the process runs out of memory.
TEST(DeviceStore, FileRecordsAreCapped) {
  StoreFixture f;
  {
    auto guard = f.handle.store->lock_exclusive();
    // Fills the map directly under the exclusive lock with files from 2 on, which share no key
    // with the seeded file 1, until the map holds exactly kMaxFileRecords.
    for (std::uint32_t i = 0; guard->file_records.size() < kMaxFileRecords; ++i) {
      guard->file_records[{static_cast<std::uint16_t>(2 + i / 10000),
                           static_cast<std::uint16_t>(i % 10000)}] = {1};
    }
  }
  // A new record beyond the cap: exception 4; replacing one still works.
  EXPECT_EQ(f.serve("15 09 06 00 01 00 09 00 01 00 07"), "95 04");
  EXPECT_EQ(f.serve("15 09 06 00 01 00 02 00 01 00 07"), "15 09 06 00 01 00 02 00 01 00 07");
  // Sub-requests before the refused one stay written.
  EXPECT_EQ(f.serve("15 12 06 00 01 00 03 00 01 00 09 06 00 01 00 09 00 01 00 08"), "95 04");
  const DeviceStore s = f.snapshot();
  EXPECT_EQ(s.file_records.size(), kMaxFileRecords);
  EXPECT_EQ(s.file_records.at({1, 3}), std::vector<std::uint16_t>{9});
  EXPECT_FALSE(s.file_records.contains({1, 9}));
}

TEST(CheckWindows, CoverageTable) {
  const auto hr = DataArea::HoldingRegisters;
  struct Case {
    const char* name;
    StoreWindows windows;
    std::uint8_t unit;
    std::uint16_t address;
    std::size_t quantity;
    bool covered;
  };
  // A window with no unit applies to every unit id; one with a unit applies only to that unit.
  const auto w = [](DataArea area, std::uint16_t address, std::uint16_t quantity,
                    std::optional<std::uint8_t> unit = std::nullopt) {
    return StoreWindow{"w", area, unit, address, quantity};
  };
  // A request is covered when the union of its area's windows contains address through
  // address+quantity-1, in any order: 10–19 and 0–9 cover 0–19.
  const std::vector<Case> cases = {
      {"adjacent windows", {w(hr, 10, 10), w(hr, 0, 10)}, 1, 0, 20, true},
      {"gap between windows", {w(hr, 0, 10), w(hr, 15, 5)}, 1, 0, 20, false},
      {"overlapping windows", {w(hr, 5, 15), w(hr, 0, 10)}, 1, 0, 20, true},
      {"inside one window", {w(hr, 0, 100)}, 9, 50, 10, true},
      {"past the end", {w(hr, 0, 10)}, 1, 5, 6, false},
      {"starts before the window", {w(hr, 5, 10)}, 1, 4, 2, false},
      {"no window of the area", {w(DataArea::InputRegisters, 0, 100)}, 1, 0, 1, false},
      {"no windows at all", {}, 1, 0, 1, false},
      {"unit 5 window, unit 5", {w(hr, 0, 10, 5)}, 5, 0, 10, true},
      {"unit 5 window, unit 6", {w(hr, 0, 10, 5)}, 6, 0, 10, false},
      {"unit 6 covered by a window for all", {w(hr, 0, 10, 5), w(hr, 0, 10)}, 6, 0, 10, true},
      {"quantity 0", {w(DataArea::Coils, 0, 1)}, 1, 500, 0, true},
      {"window to the last address", {w(hr, 0xFFF0, 0x10)}, 1, 0xFFFF, 1, true},
      {"empty window does not bridge", {w(hr, 0, 5), w(hr, 5, 0), w(hr, 6, 5)}, 1, 0, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_windows(&c.windows, hr, c.unit, c.address, c.quantity).has_value(), c.covered);
  }
  // Without windows the range check is left to the store, so even 9999 + 125 passes here.
  EXPECT_TRUE(check_windows(nullptr, hr, 1, 9999, 125).has_value())
      << "the full layout checks nothing";
}

TEST(DeviceStore, WindowRefusalTakesNoLockAndCountsNothing) {
  auto windows = std::make_shared<const StoreWindows>(StoreWindows{
      {"a", DataArea::HoldingRegisters, std::nullopt, 0, 10},
      {"b", DataArea::HoldingRegisters, std::nullopt, 15, 5},
      {"c", DataArea::Coils, std::uint8_t{5}, 0, 8},
  });
  // Windows: holding registers 0–9 and 15–19 for every unit, and coils 0–7 for unit 5 only.
  StoreFixture f(windows);
  {
    // A refusal is given before the lock: it answers while a writer holds it.
    auto held = f.handle.store->lock_exclusive();
    // Reading 20 registers from 0 crosses the gap at 10–14.
    EXPECT_EQ(f.serve("03 00 00 00 14"), "83 02");
    EXPECT_EQ(f.serve("05 00 00 FF 00", 6), "85 02");
    // The read of register 0 is covered, but the write to 0x0B = 11 falls in the gap; the next
    // line is the other way round.
    EXPECT_EQ(f.serve("17 00 00 00 01 00 0B 00 01 02 00 01"), "97 02");
    EXPECT_EQ(f.serve("17 00 0B 00 01 00 00 00 01 02 00 01"), "97 02");
  }
  DeviceStore s = f.snapshot();
  EXPECT_EQ(s.message_count, 0);
  EXPECT_TRUE(s.event_log.empty());
  EXPECT_EQ(s.change_counter, 0u);
  // Register 11 is the refused write target, so it shows the refusal stored nothing.
  EXPECT_EQ(s.holding_registers[11], 0);

  // Registers 15–19 lie wholly in window b, so ten zero bytes come back.
  EXPECT_EQ(f.serve("03 00 0F 00 05"), "03 0A 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(f.serve("05 00 07 FF 00", 5), "05 00 07 FF 00");
  // Only the data areas consult the windows.
  EXPECT_EQ(f.serve("0B"), "0B 00 00 00 03");
  // File 1 lies outside every window yet is served; only the function code and byte count are
  // compared.
  EXPECT_EQ(f.serve("14 07 06 00 01 00 00 00 08").substr(0, 5), "14 12");
}

TEST(UnitFilter, FixedUnitRefusesOthersWithoutTouchingTheStore) {
  StoreFixture f;
  // Fixed unit 1: any other unit gets exception 0x0B before the store is touched.
  const UnitFilter fixed{f.handle, 1, false};
  const char* every_kind[] = {
      "01 00 00 00 01",
      "02 00 00 00 01",
      "03 00 00 00 01",
      "04 00 00 00 01",
      "05 00 00 FF 00",
      "06 00 00 00 01",
      "0F 00 00 00 01 01 01",
      "10 00 00 00 01 02 00 01",
      "16 00 00 00 00 00 01",
      "17 00 00 00 01 00 00 00 01 02 00 01",
      "07",
      "08 00 00 00 00",
      "0B",
      "0C",
      "11",
      "18 00 00",
      "2B 0E 01 00",
      "14 07 06 00 01 00 00 00 08",
      "15 09 06 00 01 00 00 00 01 00 01",
  };
  for (const char* pdu : every_kind) {
    SCOPED_TRACE(pdu);
    const std::uint8_t fc = hex(pdu)[0];
    // Every function code, the non-area ones included, gets the same refusal: the code with the
    // high bit set, then 0x0B.
    EXPECT_EQ(f.serve_tcp(fixed, pdu, 2), to_hex({static_cast<std::uint8_t>(fc | 0x80), 0x0B}));
  }
  DeviceStore s = f.snapshot();
  EXPECT_EQ(s.message_count, 0);
  EXPECT_EQ(s.change_counter, 0u);
  // Coil 0 is still 0, although "05 00 00 FF 00" was in the refused list.
  EXPECT_EQ(s.coils[0], 0);

  EXPECT_EQ(f.serve_tcp(fixed, "06 00 00 00 01", 1), "06 00 00 00 01");
  EXPECT_EQ(store_read_exception_status(fixed, 3).error(),
            ExceptionCode::GatewayTargetFailedToRespond);
  EXPECT_EQ(*store_read_exception_status(fixed, 1), 0);

  // Any-unit mode: every unit id, 0 included, reaches the same store.
  const UnitFilter any{f.handle, 0, true};
  const std::string server_id = ascii_hex("Tarvo Quelta");
  EXPECT_EQ(f.serve_tcp(any, "11", 7), "11 0E " + server_id + " FF 07");
  EXPECT_EQ(f.serve_tcp(any, "11", 0), "11 0E " + server_id + " FF 00");
  // Register 0 reads 1, the value written through the fixed filter above.
  EXPECT_EQ(f.serve_tcp(any, "03 00 00 00 01", 255), "03 02 00 01");
  // The write, the exception status read for unit 1 and the three any-unit requests make five; the
  // unit 3 refusal is not counted.
  EXPECT_EQ(f.snapshot().message_count, 5);
}

TEST(DeviceStore, ConstructionAndSeeding) {
  // The area lengths go coils first and holding registers third; 65537 exceeds the limit, while
  // 65536 is accepted just below.
  const auto too_big = DeviceStore::create({10, 10, 65537, 10});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(),
            "data area 'holding_registers' exceeds the 65536-point address limit");
  const auto largest = DeviceStore::create({65536, 1, 0, 2});
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->area_length(DataArea::Coils), 65536u);
  EXPECT_EQ(largest->area_length(DataArea::HoldingRegisters), 0u);

  const DeviceStore s = DeviceStore::create_default();
  for (auto area : {DataArea::Coils, DataArea::DiscreteInputs, DataArea::HoldingRegisters,
                    DataArea::InputRegisters}) {
    EXPECT_EQ(s.area_length(area), 10000u);
  }
  EXPECT_EQ(s.file_records.size(), 5u);
  // Seeded records of file 1 follow one pattern: record 4 holds 401–408, record 2 holds 201–208
  // (0xC9 = 201) and record 0 holds 1–8.
  EXPECT_EQ(s.file_records.at({1, 4}),
            (std::vector<std::uint16_t>{401, 402, 403, 404, 405, 406, 407, 408}));
  EXPECT_EQ(s.change_counter, 0u);
  EXPECT_TRUE(s.event_log.empty());
}

// What the tick uses: a point is stored whole or skipped, and every stored
// point moves change_counter by one.
TEST(DeviceStore, TickPointWrites) {
  DeviceStore s = DeviceStore::create_default();
  EXPECT_TRUE(s.store_bit(DataArea::Coils, 9999, true));
  EXPECT_FALSE(s.store_bit(DataArea::DiscreteInputs, 10000, true));
  // store_bit accepts only bit areas, so a register area is refused.
  EXPECT_FALSE(s.store_bit(DataArea::HoldingRegisters, 0, true));
  const std::uint16_t two[] = {0xAAAA, 0xBBBB};
  // Two words at 9998 fill 9998–9999 exactly; at 9999 they would reach 10000, and nothing is
  // stored.
  EXPECT_TRUE(s.store_words(DataArea::InputRegisters, 9998, two));
  EXPECT_FALSE(s.store_words(DataArea::HoldingRegisters, 9999, two));
  EXPECT_FALSE(s.store_words(DataArea::Coils, 0, two));
  EXPECT_TRUE(s.store_words(DataArea::HoldingRegisters, 0, std::span(two, 1)));
  EXPECT_TRUE(s.store_words(DataArea::HoldingRegisters, 0,
                            std::span(two, 1)));  // unchanged value counts too
  // Four successful calls give four: the two-word store counts once, like any other stored point.
  EXPECT_EQ(s.change_counter, 4u);
  EXPECT_EQ(s.coils[9999], 1);
  EXPECT_EQ(s.input_registers[9999], 0xBBBB);
  EXPECT_EQ(s.holding_registers[9999], 0);
  EXPECT_EQ(s.message_count, 0) << "point writes are not requests";
}

}  // namespace
}  // namespace tarvo::modbus
