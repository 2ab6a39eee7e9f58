#pragma once
// The in-memory Modbus device that both servers serve, with its lock, its
// custom address windows, the TCP unit check and the dispatch of every
// supported request.
//
// Locking: one std::shared_mutex per store (inside GuardedStore). Every
// Modbus operation takes it exclusively, reads included, for the whole
// request, so counters, event log and data of one request change together.
// Readers of points may take it shared. Lock order: it is the innermost
// lock, taken last by whoever holds locks of their own; no store operation
// takes another lock while it holds this one. It is a blocking lock: never
// hold a guard across a co_await.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/modbus/data_area.hpp"
#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus {

inline constexpr std::size_t kMaxAreaSize = 65'536;
inline constexpr std::size_t kEventLogCapacity = 64;
// Clients may create file records at will; this bounds what they can make
// the store hold.
inline constexpr std::size_t kMaxFileRecords = 65'536;
inline constexpr std::uint8_t kRequestEvent = 0x04;

// The store's construction failure.
struct StoreError {
  enum class Kind : std::uint8_t { AreaTooLarge };
  Kind kind = Kind::AreaTooLarge;
  DataArea area = DataArea::Coils;

  // "data area '{}' exceeds the 65536-point address limit" (the area's name).
  std::string message() const;
  bool operator==(const StoreError&) const = default;
};

// One simulated Modbus device: plain data, guarded by GuardedStore.
struct DeviceStore {
  std::vector<std::uint8_t> coils;            // one per coil, 0 or 1
  std::vector<std::uint8_t> discrete_inputs;  // one per input, 0 or 1
  std::vector<std::uint16_t> holding_registers;
  std::vector<std::uint16_t> input_registers;
  std::deque<std::uint8_t> event_log;  // oldest first, at most 64
  std::vector<DeviceObject> identification;
  std::map<std::uint16_t, std::deque<std::uint16_t>> fifo_queues;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint16_t>> file_records;
  std::uint64_t change_counter = 0;
  std::uint16_t diagnostic_register = 0;
  std::uint16_t message_count = 0;  // wrapping
  std::uint16_t event_count = 0;    // wrapping
  std::uint8_t exception_status = 0;

  // A seeded store: the areas all 0 with the given sizes (index = DataArea),
  // the identification objects, FIFO queue 0 and the records of file 1.
  static Result<DeviceStore, StoreError> create(std::array<std::size_t, kDataAreaCount> sizes);
  // Four areas of 10,000 points: what every started device gets.
  static DeviceStore create_default();

  std::size_t area_length(DataArea area) const;
  // The bit areas (coils, discrete inputs); empty for a register area.
  std::span<std::uint8_t> bits(DataArea area);
  std::span<const std::uint8_t> bits(DataArea area) const;
  // The register areas (holding, input); empty for a bit area.
  std::span<std::uint16_t> words(DataArea area);
  std::span<const std::uint16_t> words(DataArea area) const;

  // One simulated point, as the tick stores it: written only when it lies
  // inside the area (all words of it), and then change_counter + 1. Gives
  // whether the point was stored. store_bit needs a bit area, store_words a
  // register area; the other kind is skipped.
  bool store_bit(DataArea area, std::size_t address, bool value);
  bool store_words(DataArea area, std::size_t address, std::span<const std::uint16_t> values);

  // The common steps of every executed request: both counters + 1
  // (wrapping), event 0x04 logged (dropping the oldest of 64).
  void count_request();
};

class GuardedStore;

// Exclusive access to a store for as long as the guard lives.
class StoreWriteGuard {
 public:
  DeviceStore& operator*() const { return *store_; }
  DeviceStore* operator->() const { return store_; }

 private:
  friend class GuardedStore;
  StoreWriteGuard(std::shared_mutex& mutex, DeviceStore& store) : lock_(mutex), store_(&store) {}
  std::unique_lock<std::shared_mutex> lock_;
  DeviceStore* store_;
};

// Shared (read-only) access to a store for as long as the guard lives.
class StoreReadGuard {
 public:
  const DeviceStore& operator*() const { return *store_; }
  const DeviceStore* operator->() const { return store_; }

 private:
  friend class GuardedStore;
  StoreReadGuard(std::shared_mutex& mutex, const DeviceStore& store)
      : lock_(mutex), store_(&store) {}
  std::shared_lock<std::shared_mutex> lock_;
  const DeviceStore* store_;
};

// The DeviceStore behind its read-write lock; shared by std::shared_ptr
// between the runtime, the servers and the application.
class GuardedStore {
 public:
  explicit GuardedStore(DeviceStore store) : store_(std::move(store)) {}
  GuardedStore(const GuardedStore&) = delete;
  GuardedStore& operator=(const GuardedStore&) = delete;

  // For every Modbus request, the tick and the application's writes.
  StoreWriteGuard lock_exclusive() { return StoreWriteGuard(mutex_, store_); }
  // For the application's reads of points.
  StoreReadGuard lock_shared() const { return StoreReadGuard(mutex_, store_); }

 private:
  mutable std::shared_mutex mutex_;
  DeviceStore store_;
};

// The store's own copy of one custom address window.
struct StoreWindow {
  std::string id;
  DataArea area = DataArea::HoldingRegisters;
  std::optional<std::uint8_t> unit_id;  // absent: every unit
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const StoreWindow&) const = default;
};

using StoreWindows = std::vector<StoreWindow>;

// What a server is given for its device. Immutable after construction;
// copies share the store and the windows.
struct StoreHandle {
  std::shared_ptr<GuardedStore> store;
  // Present only for the "custom" layout; null for "full".
  std::shared_ptr<const StoreWindows> windows;
};

// The TCP server's unit-check context, shared by the sessions of a device.
struct UnitFilter {
  StoreHandle handle;
  std::uint8_t unit_id = 0;  // not consulted when any_unit is set
  bool any_unit = false;
};

// Whether [address, address + quantity) of `area` is covered for `unit_id`.
// No windows (the "full" layout) or quantity 0 is always covered; otherwise
// gives exception 2 unless the matching windows cover the whole range.
Result<void, ExceptionCode> check_windows(const StoreWindows* windows, DataArea area,
                                          std::uint8_t unit_id, std::uint16_t address,
                                          std::size_t quantity);

// Whether the filter accepts a request addressed to `unit_id`.
bool unit_accepted(const UnitFilter& filter, std::uint8_t unit_id);

// ---------------------------------------------------- data-area operations
// Each checks the windows first (a refusal takes no lock and counts
// nothing), then counts the request under the exclusive lock, then makes its
// own checks: quantity 0 gives exception 3, a range beyond the area
// exception 2.

Result<std::vector<std::uint8_t>, ExceptionCode> store_read_coils(const StoreHandle& handle,
                                                                  std::uint8_t unit_id,
                                                                  std::uint16_t address,
                                                                  std::uint16_t quantity);
Result<std::vector<std::uint8_t>, ExceptionCode> store_read_discrete_inputs(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t address, std::uint16_t quantity);
Result<std::vector<std::uint16_t>, ExceptionCode> store_read_holding_registers(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t address, std::uint16_t quantity);
Result<std::vector<std::uint16_t>, ExceptionCode> store_read_input_registers(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t address, std::uint16_t quantity);
Result<void, ExceptionCode> store_write_single_coil(const StoreHandle& handle, std::uint8_t unit_id,
                                                    std::uint16_t address, bool value);
Result<void, ExceptionCode> store_write_single_register(const StoreHandle& handle,
                                                        std::uint8_t unit_id, std::uint16_t address,
                                                        std::uint16_t value);
Result<void, ExceptionCode> store_write_multiple_coils(const StoreHandle& handle,
                                                       std::uint8_t unit_id, std::uint16_t address,
                                                       const std::vector<bool>& values);
Result<void, ExceptionCode> store_write_multiple_registers(const StoreHandle& handle,
                                                           std::uint8_t unit_id,
                                                           std::uint16_t address,
                                                           std::span<const std::uint16_t> values);
Result<void, ExceptionCode> store_mask_write_register(const StoreHandle& handle,
                                                      std::uint8_t unit_id, std::uint16_t address,
                                                      std::uint16_t and_mask,
                                                      std::uint16_t or_mask);
// Both quantities (3), then both ranges (2), write range before read range;
// only then the write and the read. A refused request changes nothing.
Result<std::vector<std::uint16_t>, ExceptionCode> store_read_write_registers(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t read_address,
    std::uint16_t read_quantity, std::uint16_t write_address,
    std::span<const std::uint16_t> values);

// ------------------------------------- diagnostics, FIFO, files, identity
// No window check, no change_counter; each counts the request first.

struct CommEventCounter {
  std::uint16_t status = 0;
  std::uint16_t event_count = 0;
};

struct CommEventLog {
  std::uint16_t status = 0;
  std::uint16_t event_count = 0;
  std::uint16_t message_count = 0;
  Bytes events;
};

// Function code 7 on TCP: the unit check (exception 11) before anything.
Result<std::uint8_t, ExceptionCode> store_read_exception_status(const UnitFilter& filter,
                                                                std::uint8_t unit_id);
// Function code 7 without a unit check (the serial line).
std::uint8_t store_read_exception_status_unchecked(GuardedStore& store);
// Gives the data to answer; exception 1 for an unsupported sub-function.
Result<std::uint16_t, ExceptionCode> store_diagnostics(GuardedStore& store,
                                                       std::uint16_t sub_function,
                                                       std::uint16_t data);
CommEventCounter store_get_comm_event_counter(GuardedStore& store);
CommEventLog store_get_comm_event_log(GuardedStore& store);
// "Tarvo Quelta", 0xFF (running), the unit id.
Bytes store_report_server_id(GuardedStore& store, std::uint8_t unit_id);
Result<std::vector<std::vector<std::uint16_t>>, ExceptionCode> store_read_file_record(
    GuardedStore& store, std::span<const FileRecordRequest> sub_requests);
// Sub-requests before a failing one stay written. Creating a record beyond
// kMaxFileRecords gives exception 4; replacing an existing one is allowed.
Result<void, ExceptionCode> store_write_file_record(GuardedStore& store,
                                                    std::span<const FileRecordWrite> sub_requests);
Result<std::vector<std::uint16_t>, ExceptionCode> store_read_fifo_queue(
    GuardedStore& store, std::uint16_t pointer_address);
Result<ModbusResponse::ReadDeviceIdentification, ExceptionCode> store_read_device_identification(
    GuardedStore& store, std::uint8_t read_code, std::uint8_t object_id);

// ---------------------------------------------------------------- dispatch

// Executes a request through its operation, with the dispatch's result
// checks; no unit check (the serial line filters units before decoding).
Result<ModbusResponse, ExceptionCode> dispatch_request(const StoreHandle& handle,
                                                       std::uint8_t unit_id, ModbusRequest request);

// The TCP entry: every request kind passes the unit check first (exception
// 11 without touching the store), then dispatch_request.
Result<ModbusResponse, ExceptionCode> dispatch_unit_request(const UnitFilter& filter,
                                                            std::uint8_t unit_id,
                                                            ModbusRequest request);

// The response a server sends for a dispatch result: the response, or the
// exception response with `function_code` (the first PDU byte) and the code.
ModbusResponse response_or_exception(Result<ModbusResponse, ExceptionCode> result,
                                     std::uint8_t function_code);

}  // namespace tarvo::modbus
