// Many threads on one store: Modbus requests of every sort, shared-lock
// readers and a tick. Run under TSan too; the final counters must be exact.

#include "tarvo/modbus/store.hpp"
#include "tarvo/modbus/testing/request_pdu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo::modbus {
namespace {

// 4 clients × 3000 requests = 12,000, below 65,536, so the modulo in the final counter checks
// leaves the count unchanged.
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 3000;  // a multiple of the 6 kinds below
constexpr int kTicks = 2000;
// Each client owns ten holding registers at client × 100 (0–9, 100–109, 200–209, 300–309), so
// blocks never overlap and only their own client writes them.
constexpr std::uint16_t kBlock = 10;

std::uint16_t block_address(int client) { return static_cast<std::uint16_t>(client * 100); }

// Every block write stores one value in all ten words, so a block with mixed words means a reader
// saw a write half applied.
bool uniform(std::span<const std::uint16_t> words) {
  return std::all_of(words.begin(), words.end(), [&](std::uint16_t w) { return w == words[0]; });
}

// Requests go the servers' way: encoded, decoded, dispatched.
ModbusResponse serve(const StoreHandle& handle, const ModbusRequest& request) {
  // Encoding and decoding first sends the request through the PDU codec, as a server would, before
  // dispatch with unit 1.
  auto decoded = decode_request_pdu(testing::encode_request_pdu(request));
  EXPECT_TRUE(decoded.has_value());
  return response_or_exception(dispatch_request(handle, 1, std::move(*decoded)),
                               request.function_code());
}

void client(const StoreHandle& handle, int id, std::atomic<int>& failures) {
  const std::uint16_t base = block_address(id);
  for (int i = 0; i < kRequestsPerClient; ++i) {
    const auto v = static_cast<std::uint16_t>(i);
    // The six kinds repeat in turn, so each client sends 500 of each kind.
    switch (i % 6) {
      case 0: {  // a write of the whole block, one value
        serve(handle,
              ModbusRequest::WriteMultipleRegisters{base, std::vector<std::uint16_t>(kBlock, v)});
        break;
      }
      case 1: {
        auto r = serve(handle, ModbusRequest::ReadHoldingRegisters{base, kBlock});
        auto* read = std::get_if<ModbusResponse::ReadHoldingRegisters>(&r.value);
        // Only this client writes the block, so the read must find one value throughout.
        if (!read || read->values.size() != kBlock || !uniform(read->values)) ++failures;
        break;
      }
      case 2: {  // write then read the same block in one request
        auto r = serve(handle, ModbusRequest::ReadWriteMultipleRegisters{
                                   base, kBlock, base, std::vector<std::uint16_t>(kBlock, v)});
        auto* read = std::get_if<ModbusResponse::ReadWriteMultipleRegisters>(&r.value);
        // The read half must return exactly the values the write half of the same request stored.
        if (!read || read->values != std::vector<std::uint16_t>(kBlock, v)) ++failures;
        break;
      }
      case 3:
        if (serve(handle, ModbusRequest::GetCommEventCounter{}).tag() != 12) ++failures;
        break;
      case 4:
        // File 10 + id belongs to one client, and (i / 6) % 50 cycles through records 0–49, so
        // each client ends with 50 records of its own.
        serve(handle, ModbusRequest::WriteFileRecord{{{static_cast<std::uint16_t>(10 + id),
                                                       static_cast<std::uint16_t>((i / 6) % 50),
                                                       {v, v}}}});
        break;
      default:
        // Case 5 indices are always odd, so this stores true every time; an unchanged value still
        // moves change_counter, which the final count relies on.
        serve(handle, ModbusRequest::WriteSingleCoil{static_cast<std::uint16_t>(id), (i & 1) != 0});
        break;
    }
  }
}

TEST(DeviceStoreStress, MixedRequestsReadersAndTickKeepExactCounters) {
  // With null windows there are no window checks, so every request in range reaches the store.
  const StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  std::atomic<int> failures{0};
  std::atomic<bool> clients_done{false};

  std::vector<std::thread> threads;
  for (int id = 0; id < kClients; ++id)
    threads.emplace_back(client, std::cref(handle), id, std::ref(failures));

  // Shared-lock readers: never see a half-written block or a counter that
  // goes back.
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last_change = 0;
      while (!clients_done.load()) {
        // The shared lock is held for the whole sweep, so the four blocks and the counter come
        // from one consistent state.
        auto guard = handle.store->lock_shared();
        for (int id = 0; id < kClients; ++id) {
          const auto words =
              guard->words(DataArea::HoldingRegisters).subspan(block_address(id), kBlock);
          if (!uniform(words)) ++failures;
        }
        if (guard->change_counter < last_change) ++failures;
        last_change = guard->change_counter;
      }
    });
  }

  // Each tick makes two stored points under the exclusive lock, the two-word input register write
  // and the discrete input, adding 2 to change_counter.
  std::thread tick([&] {
    for (int t = 0; t < kTicks; ++t) {
      auto guard = handle.store->lock_exclusive();
      // t stays below 2000, so the high word is always 0.
      const std::uint16_t words[] = {static_cast<std::uint16_t>(t),
                                     static_cast<std::uint16_t>(t >> 16)};
      guard->store_words(DataArea::InputRegisters, 0, words);
      guard->store_bit(DataArea::DiscreteInputs, 0, (t & 1) != 0);
    }
  });

  for (auto& t : threads) t.join();
  tick.join();
  // Readers stop only after clients and tick are joined, so they run throughout all writing.
  clients_done = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(failures.load(), 0);
  auto guard = handle.store->lock_shared();
  constexpr int kRequests = kClients * kRequestsPerClient;
  EXPECT_EQ(guard->message_count, kRequests % 65536);
  EXPECT_EQ(guard->event_count, kRequests % 65536);
  // 12,000 requests fill the capped log.
  EXPECT_EQ(guard->event_log.size(), kEventLogCapacity);
  // Three write kinds of six per client, and two points per tick.
  EXPECT_EQ(guard->change_counter, static_cast<std::uint64_t>(kRequests / 2 + 2 * kTicks));
  // 5 seeded records + 4 clients × 50 = 205.
  EXPECT_EQ(guard->file_records.size(), 5u + kClients * 50u);
  // The last tick, t = 1999, wrote register 0.
  EXPECT_EQ(guard->input_registers[0], kTicks - 1);
}

}  // namespace
}  // namespace tarvo::modbus
