/*
 * Keeps one simulated device's data areas, counters, event log, FIFO queues, file records and
 * identification objects in a DeviceStore, and answers decoded Modbus requests from it. A request
 * enters at dispatch_request or dispatch_unit_request, where std::visit picks the store_ operation
 * for the request's alternative. The data-area reads and writes go through lock_points, which
 * checks the optional address windows, takes the store's exclusive lock, counts the request and
 * then checks quantity and range. The other operations take the lock and count the request
 * themselves, so every operation holds the lock for its whole read or change. A refusal comes back
 * as an ExceptionCode, which response_or_exception turns into an exception response for the
 * caller's function code.
 */
#include "tarvo/modbus/store.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tarvo::modbus {

namespace {

using tl::unexpected;

constexpr std::string_view kServerId = "Tarvo Quelta";

// Copies the characters byte for byte, with no terminating zero.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A range [address, address + quantity) beyond the area's end.
bool beyond(std::size_t address, std::size_t quantity, std::size_t length) {
  // The sum is taken in size_t, so 16-bit addresses and quantities cannot wrap. On a 100-point
  // area, address 98 with quantity 3 gives 101 > 100 and is beyond; address 97 gives exactly 100
  // and fits.
  return address + quantity > length;
}

template <class T>
std::vector<T> copy_range(std::span<const T> area, std::size_t address, std::size_t quantity) {
  // subspan needs address + quantity within the area; callers only get here after lock_points'
  // range check. The vector owns its copy, so the lock may be released afterwards.
  const auto range = area.subspan(address, quantity);
  return std::vector<T>(range.begin(), range.end());
}

// The store, locked for a request on `quantity` points of one area from
// `address`, once the request has passed what every such request goes
// through, in this order: the window check before the store, then the
// request is counted, then the quantity and range checks. A refused request
// leaves the points and change_counter as they were.
Result<StoreWriteGuard, ExceptionCode> lock_points(const StoreHandle& handle, std::uint8_t unit_id,
                                                   DataArea area, std::uint16_t address,
                                                   std::size_t quantity) {
  // Windows are checked before the lock is taken, so a request refused by a window is not counted
  // and never waits on the store.
  if (auto covered = check_windows(handle.windows.get(), area, unit_id, address, quantity);
      !covered) {
    return unexpected(covered.error());
  }
  // The guard holds the exclusive lock until it is destroyed: for reads that is after the copy,
  // for writes after change_counter moves.
  auto guard = handle.store->lock_exclusive();
  // Counting comes before the quantity and range checks, so a request refused for a zero quantity
  // or a bad range still moves message_count, event_count and the event log.
  guard->count_request();
  // A zero quantity always passes check_windows, and is refused here as IllegalDataValue rather
  // than as an address error.
  if (quantity == 0) return unexpected(ExceptionCode::IllegalDataValue);
  if (beyond(address, quantity, guard->area_length(area)))
    return unexpected(ExceptionCode::IllegalDataAddress);
  // The guard is moved into the result, so the caller keeps the lock held.
  return guard;
}

Result<std::vector<std::uint8_t>, ExceptionCode> read_bits(const StoreHandle& handle,
                                                           std::uint8_t unit_id, DataArea area,
                                                           std::uint16_t address,
                                                           std::uint16_t quantity) {
  auto guard = lock_points(handle, unit_id, area, address, quantity);
  if (!guard) return unexpected(guard.error());
  // (*guard)-> reaches the DeviceStore through the guard; the span is the coil or discrete-input
  // area, and the range has already been checked to fit it.
  return copy_range<std::uint8_t>((*guard)->bits(area), address, quantity);
}

Result<std::vector<std::uint16_t>, ExceptionCode> read_words(const StoreHandle& handle,
                                                             std::uint8_t unit_id, DataArea area,
                                                             std::uint16_t address,
                                                             std::uint16_t quantity) {
  auto guard = lock_points(handle, unit_id, area, address, quantity);
  if (!guard) return unexpected(guard.error());
  return copy_range<std::uint16_t>((*guard)->words(area), address, quantity);
}

// A write of `quantity` points of one area from `address`: `write` changes
// the store's points once every check has passed, and change_counter moves on.
template <class Write>
Result<void, ExceptionCode> write_points(const StoreHandle& handle, std::uint8_t unit_id,
                                         DataArea area, std::uint16_t address, std::size_t quantity,
                                         Write write) {
  // write runs under the same lock and only after every check, which is why the lambdas below
  // index the vectors without bounds checks.
  auto guard = lock_points(handle, unit_id, area, address, quantity);
  if (!guard) return unexpected(guard.error());
  write(**guard);
  // change_counter moves by one for each accepted write, however many points it changed.
  ++(*guard)->change_counter;
  return {};
}

// Any nonzero stored byte reads as true.
std::vector<bool> to_bools(const std::vector<std::uint8_t>& bits) {
  std::vector<bool> out(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) out[i] = bits[i] != 0;
  return out;
}

// Leaves diagnostic_register and the data areas untouched; the caller that must also clear the
// register does so itself.
void reset_counters(DeviceStore& s) {
  s.message_count = 0;
  s.event_count = 0;
  s.event_log.clear();
}

// The dispatch proper, after any unit check, with the result checks of
// every operation whose answer could differ from what the request asked.
// They cannot fail with the operations as they are; they guard the reply
// against one that ever did.
Result<ModbusResponse, ExceptionCode> dispatch(const StoreHandle& handle, std::uint8_t unit_id,
                                               ModbusRequest request) {
  using Req = ModbusRequest;
  using Resp = ModbusResponse;
  using Out = Result<ModbusResponse, ExceptionCode>;
  // Used by the operations that take neither windows nor a unit check; the data-area operations
  // get the whole handle so that the windows apply to them.
  GuardedStore& store = *handle.store;

  // A read of `quantity` points answered by `make` with what it read.
  const auto exact = [](auto result, std::size_t quantity, auto make) -> Out {
    if (!result) return unexpected(result.error());
    // A read that returns a count other than the one requested is refused as ServerDeviceFailure,
    // not sent with a mismatched length.
    if (result->size() != quantity) return unexpected(ExceptionCode::ServerDeviceFailure);
    return make(std::move(*result));
  };
  // For writes, the echo is built from the request and returned only once the store operation has
  // succeeded.
  const auto done = [](Result<void, ExceptionCode> result, Resp response) -> Out {
    if (!result) return unexpected(result.error());
    return response;
  };

  // request.value is moved, so WriteFileRecord can hand its sub-requests on to the response
  // without a copy.
  return std::visit(
      [&](auto&& r) -> Out {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Req::ReadCoils>) {
          return exact(store_read_coils(handle, unit_id, r.address, r.quantity), r.quantity,
                       [](const auto& bits) { return Resp::ReadCoils{to_bools(bits)}; });
        } else if constexpr (std::is_same_v<T, Req::ReadDiscreteInputs>) {
          return exact(store_read_discrete_inputs(handle, unit_id, r.address, r.quantity),
                       r.quantity,
                       [](const auto& bits) { return Resp::ReadDiscreteInputs{to_bools(bits)}; });
        } else if constexpr (std::is_same_v<T, Req::ReadHoldingRegisters>) {
          return exact(store_read_holding_registers(handle, unit_id, r.address, r.quantity),
                       r.quantity,
                       [](auto words) { return Resp::ReadHoldingRegisters{std::move(words)}; });
        } else if constexpr (std::is_same_v<T, Req::ReadInputRegisters>) {
          return exact(store_read_input_registers(handle, unit_id, r.address, r.quantity),
                       r.quantity,
                       [](auto words) { return Resp::ReadInputRegisters{std::move(words)}; });
        } else if constexpr (std::is_same_v<T, Req::WriteSingleCoil>) {
          // The echoed address and value come from the request, not from reading the store back.
          return done(store_write_single_coil(handle, unit_id, r.address, r.value),
                      Resp::WriteSingleCoil{r.address, r.value});
        } else if constexpr (std::is_same_v<T, Req::WriteSingleRegister>) {
          return done(store_write_single_register(handle, unit_id, r.address, r.value),
                      Resp::WriteSingleRegister{r.address, r.value});
        } else if constexpr (std::is_same_v<T, Req::WriteMultipleCoils>) {
          // The echoed count is the number of values given, which lock_points has already checked
          // against the coil area.
          return done(
              store_write_multiple_coils(handle, unit_id, r.address, r.values),
              Resp::WriteMultipleCoils{r.address, static_cast<std::uint16_t>(r.values.size())});
        } else if constexpr (std::is_same_v<T, Req::WriteMultipleRegisters>) {
          return done(
              store_write_multiple_registers(handle, unit_id, r.address, r.values),
              Resp::WriteMultipleRegisters{r.address, static_cast<std::uint16_t>(r.values.size())});
        } else if constexpr (std::is_same_v<T, Req::MaskWriteRegister>) {
          return done(store_mask_write_register(handle, unit_id, r.address, r.and_mask, r.or_mask),
                      Resp::MaskWriteRegister{r.address, r.and_mask, r.or_mask});
        } else if constexpr (std::is_same_v<T, Req::ReadWriteMultipleRegisters>) {
          // Only the read half is checked and returned; the response carries nothing about the
          // write.
          return exact(store_read_write_registers(handle, unit_id, r.read_address, r.read_quantity,
                                                  r.write_address, r.values),
                       r.read_quantity, [](auto words) {
                         return Resp::ReadWriteMultipleRegisters{std::move(words)};
                       });
        } else if constexpr (std::is_same_v<T, Req::ReadExceptionStatus>) {
          // The unchecked form is used because dispatch runs after any unit check;
          // store_read_exception_status does the check itself for callers outside dispatch.
          return Resp::ReadExceptionStatus{store_read_exception_status_unchecked(store)};
        } else if constexpr (std::is_same_v<T, Req::Diagnostics>) {
          // Only sub-functions 0, 1, 2 and 10 succeed; the reply pairs the request's sub_function
          // with the value the store returned.
          auto data = store_diagnostics(store, r.sub_function, r.data);
          if (!data) return unexpected(data.error());
          return Resp::Diagnostics{r.sub_function, *data};
        } else if constexpr (std::is_same_v<T, Req::GetCommEventCounter>) {
          // The store always reports status 0; event_count already includes this request.
          const auto c = store_get_comm_event_counter(store);
          return Resp::GetCommEventCounter{c.status, c.event_count};
        } else if constexpr (std::is_same_v<T, Req::GetCommEventLog>) {
          auto log = store_get_comm_event_log(store);
          return Resp::GetCommEventLog{log.status, log.event_count, log.message_count,
                                       std::move(log.events)};
        } else if constexpr (std::is_same_v<T, Req::ReportServerId>) {
          Bytes data = store_report_server_id(store, unit_id);
          // The store's answer is the id text, one more byte and the unit id; anything over 250
          // bytes is refused instead of being sent.
          if (data.size() > 250) return unexpected(ExceptionCode::ServerDeviceFailure);
          return Resp::ReportServerId{std::move(data)};
        } else if constexpr (std::is_same_v<T, Req::ReadFifoQueue>) {
          // pointer_address selects the queue; after creation only pointer 0 exists, holding eight
          // values.
          auto values = store_read_fifo_queue(store, r.pointer_address);
          if (!values) return unexpected(values.error());
          // The response's FIFO count field allows 31 values at most.
          if (values->size() > 31) return unexpected(ExceptionCode::IllegalDataValue);
          return Resp::ReadFifoQueue{std::move(*values)};
        } else if constexpr (std::is_same_v<T, Req::ReadDeviceIdentification>) {
          // The store already builds the complete response object, so it is returned as is.
          auto id = store_read_device_identification(store, r.read_code, r.object_id);
          if (!id) return unexpected(id.error());
          return std::move(*id);
        } else if constexpr (std::is_same_v<T, Req::ReadFileRecord>) {
          auto records = store_read_file_record(store, r.sub_requests);
          if (!records) return unexpected(records.error());
          // There must be one record per sub-request, each exactly record_length words long.
          // store_read_file_record already enforces both, so these checks only bite if that
          // function changes.
          if (records->size() != r.sub_requests.size())
            return unexpected(ExceptionCode::ServerDeviceFailure);
          for (std::size_t i = 0; i < records->size(); ++i) {
            if ((*records)[i].size() != r.sub_requests[i].record_length) {
              return unexpected(ExceptionCode::ServerDeviceFailure);
            }
          }
          return Resp::ReadFileRecord{std::move(*records)};
        } else {
          // Compilation fails if ModbusRequest gains an alternative that none of the branches
          // above handles.
          static_assert(std::is_same_v<T, Req::WriteFileRecord>);
          auto written = store_write_file_record(store, r.sub_requests);
          if (!written) return unexpected(written.error());
          // The response echoes the sub-requests, moved out of the request.
          return Resp::WriteFileRecord{std::move(r.sub_requests)};
        }
      },
      std::move(request.value));
}

}  // namespace

// -------------------------------------------------------------------- store

std::string StoreError::message() const {
  // The text names the offending area whatever the kind.
  return fmt::format("data area '{}' exceeds the 65536-point address limit", data_area_name(area));
}

// sizes[0] to sizes[3] fill coils, discrete inputs, holding registers and input registers, in that
// order. The first size over kMaxAreaSize is reported as an error by its index, and no store is
// built.
Result<DeviceStore, StoreError> DeviceStore::create(std::array<std::size_t, kDataAreaCount> sizes) {
  for (std::size_t i = 0; i < kDataAreaCount; ++i) {
    if (sizes[i] > kMaxAreaSize)
      return unexpected(StoreError{StoreError::Kind::AreaTooLarge, static_cast<DataArea>(i)});
  }
  DeviceStore s;
  s.coils.assign(sizes[0], 0);
  s.discrete_inputs.assign(sizes[1], 0);
  s.holding_registers.assign(sizes[2], 0);
  s.input_registers.assign(sizes[3], 0);
  // Seeds identification objects 0, 1 and 2 as ASCII strings; store_read_device_identification
  // walks this list.
  s.identification = {{0, ascii("Tarvo")}, {1, ascii("Quelta")}, {2, ascii("0.1.0")}};
  // After creation, only FIFO pointer 0 exists.
  s.fifo_queues[0] = {1, 2, 3, 4, 5, 6, 7, 8};
  // File 1 gets records 0 to 4, each eight words r*100 + i + 1; for example, record 2 holds 201
  // through 208.
  for (std::uint16_t r = 0; r < 5; ++r) {
    std::vector<std::uint16_t> record(8);
    for (std::uint16_t i = 0; i < 8; ++i) record[i] = static_cast<std::uint16_t>(r * 100 + i + 1);
    s.file_records[{1, r}] = std::move(record);
  }
  return s;
}

DeviceStore DeviceStore::create_default() {
  // The result is dereferenced without a check, so this relies on kDefaultAreaSize not exceeding
  // kMaxAreaSize.
  return *create({kDefaultAreaSize, kDefaultAreaSize, kDefaultAreaSize, kDefaultAreaSize});
}

std::size_t DeviceStore::area_length(DataArea area) const {
  switch (area) {
    case DataArea::Coils:
      return coils.size();
    case DataArea::DiscreteInputs:
      return discrete_inputs.size();
    case DataArea::HoldingRegisters:
      return holding_registers.size();
    case DataArea::InputRegisters:
      return input_registers.size();
  }
  // Reached only for a DataArea value outside the four named ones; a zero length makes every range
  // beyond it.
  return 0;
}

std::span<std::uint8_t> DeviceStore::bits(DataArea area) {
  // A word area gives an empty span, so any index checked against its size fails.
  if (!is_bit_area(area)) return {};
  return area == DataArea::Coils ? coils : discrete_inputs;
}

std::span<const std::uint8_t> DeviceStore::bits(DataArea area) const {
  // Reuses the non-const overload; the returned span is const, so nothing is written through it.
  return const_cast<DeviceStore*>(this)->bits(area);
}

std::span<std::uint16_t> DeviceStore::words(DataArea area) {
  // A bit area gives an empty span, in the same way as bits() does for word areas.
  if (is_bit_area(area)) return {};
  return area == DataArea::HoldingRegisters ? holding_registers : input_registers;
}

std::span<const std::uint16_t> DeviceStore::words(DataArea area) const {
  return const_cast<DeviceStore*>(this)->words(area);
}

// Returns false without touching change_counter when the address is past the area, including a
// word area whose bits() span is empty.
bool DeviceStore::store_bit(DataArea area, std::size_t address, bool value) {
  auto area_bits = bits(area);
  if (address >= area_bits.size()) return false;
  area_bits[address] = value ? 1 : 0;
  ++change_counter;
  return true;
}

bool DeviceStore::store_words(DataArea area, std::size_t address,
                              std::span<const std::uint16_t> values) {
  auto area_words = words(area);
  // is_bit_area refuses a bit area, whose words() span is empty; beyond refuses a run past the
  // end, and nothing is copied in either case.
  if (is_bit_area(area) || beyond(address, values.size(), area_words.size())) return false;
  std::copy(values.begin(), values.end(),
            area_words.begin() + static_cast<std::ptrdiff_t>(address));
  // One counter step per call, as in write_points.
  ++change_counter;
  return true;
}

// Each counted request appends one kRequestEvent. The log holds at most kEventLogCapacity entries
// and drops the oldest first, while event_count keeps growing.
void DeviceStore::count_request() {
  ++message_count;
  ++event_count;
  if (event_log.size() >= kEventLogCapacity) event_log.pop_front();
  event_log.push_back(kRequestEvent);
}

// ------------------------------------------------------------ windows, units

Result<void, ExceptionCode> check_windows(const StoreWindows* windows, DataArea area,
                                          std::uint8_t unit_id, std::uint16_t address,
                                          std::size_t quantity) {
  // With no windows there is no restriction; a zero quantity is left for lock_points to refuse as
  // IllegalDataValue.
  if (windows == nullptr || quantity == 0) return {};
  std::vector<std::pair<std::size_t, std::size_t>> intervals;
  for (const auto& w : *windows) {
    // A window without a unit_id applies to every unit; a window with one applies only to that
    // unit.
    if (w.area != area || (w.unit_id && *w.unit_id != unit_id)) continue;
    // Window ends are computed in size_t so that address + quantity does not wrap at 65536.
    intervals.emplace_back(w.address, std::size_t{w.address} + w.quantity);
  }
  // Sorting by start lets one sweep merge overlapping or touching windows. With [0,10) and [5,20),
  // a request from 3 for 15 points (end 18) covers up to 10, then up to 20, and passes.
  std::sort(intervals.begin(), intervals.end());
  std::size_t covered_to = address;
  const std::size_t end = std::size_t{address} + quantity;
  for (const auto& [start, stop] : intervals) {
    // A window that starts past covered_to leaves a gap. With [0,10) and [12,20), a request from 8
    // for 6 points reaches 10, sees the next start at 12 and stops; later windows start even
    // further on.
    if (start > covered_to) break;
    covered_to = std::max(covered_to, stop);
    if (covered_to >= end) return {};
  }
  // Also reached when no window matches the area and unit, so once windows are set, an area
  // without a window refuses every nonzero request.
  return unexpected(ExceptionCode::IllegalDataAddress);
}

bool unit_accepted(const UnitFilter& filter, std::uint8_t unit_id) {
  // any_unit accepts every unit id; otherwise only the filter's one unit is accepted.
  return filter.any_unit || unit_id == filter.unit_id;
}

// ---------------------------------------------------- data-area operations

Result<std::vector<std::uint8_t>, ExceptionCode> store_read_coils(const StoreHandle& handle,
                                                                  std::uint8_t unit_id,
                                                                  std::uint16_t address,
                                                                  std::uint16_t quantity) {
  return read_bits(handle, unit_id, DataArea::Coils, address, quantity);
}

Result<std::vector<std::uint8_t>, ExceptionCode> store_read_discrete_inputs(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t address,
    std::uint16_t quantity) {
  return read_bits(handle, unit_id, DataArea::DiscreteInputs, address, quantity);
}

Result<std::vector<std::uint16_t>, ExceptionCode> store_read_holding_registers(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t address,
    std::uint16_t quantity) {
  return read_words(handle, unit_id, DataArea::HoldingRegisters, address, quantity);
}

Result<std::vector<std::uint16_t>, ExceptionCode> store_read_input_registers(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t address,
    std::uint16_t quantity) {
  return read_words(handle, unit_id, DataArea::InputRegisters, address, quantity);
}

Result<void, ExceptionCode> store_write_single_coil(const StoreHandle& handle, std::uint8_t unit_id,
                                                    std::uint16_t address, bool value) {
  // Quantity 1 makes lock_points check that address is below the coil count before the lambda
  // indexes it.
  return write_points(handle, unit_id, DataArea::Coils, address, 1,
                      [&](DeviceStore& s) { s.coils[address] = value ? 1 : 0; });
}

Result<void, ExceptionCode> store_write_single_register(const StoreHandle& handle,
                                                        std::uint8_t unit_id, std::uint16_t address,
                                                        std::uint16_t value) {
  return write_points(handle, unit_id, DataArea::HoldingRegisters, address, 1,
                      [&](DeviceStore& s) { s.holding_registers[address] = value; });
}

Result<void, ExceptionCode> store_write_multiple_coils(const StoreHandle& handle,
                                                       std::uint8_t unit_id, std::uint16_t address,
                                                       const std::vector<bool>& values) {
  // An empty values vector is refused as IllegalDataValue inside lock_points, before any coil
  // changes.
  return write_points(handle, unit_id, DataArea::Coils, address, values.size(),
                      [&](DeviceStore& s) {
                        for (std::size_t i = 0; i < values.size(); ++i)
                          s.coils[address + i] = values[i] ? 1 : 0;
                      });
}

Result<void, ExceptionCode> store_write_multiple_registers(const StoreHandle& handle,
                                                           std::uint8_t unit_id,
                                                           std::uint16_t address,
                                                           std::span<const std::uint16_t> values) {
  return write_points(
      handle, unit_id, DataArea::HoldingRegisters, address, values.size(), [&](DeviceStore& s) {
        std::copy(values.begin(), values.end(), s.holding_registers.begin() + address);
      });
}

Result<void, ExceptionCode> store_mask_write_register(const StoreHandle& handle,
                                                      std::uint8_t unit_id, std::uint16_t address,
                                                      std::uint16_t and_mask,
                                                      std::uint16_t or_mask) {
  // With reg 0x12, and_mask 0xF2 and or_mask 0x25: reg & and_mask is 0x12, or_mask & ~and_mask is
  // 0x05, and the register becomes 0x17.
  return write_points(handle, unit_id, DataArea::HoldingRegisters, address, 1, [&](DeviceStore& s) {
    auto& reg = s.holding_registers[address];
    reg = static_cast<std::uint16_t>((reg & and_mask) | (or_mask & ~and_mask));
  });
}

Result<std::vector<std::uint16_t>, ExceptionCode> store_read_write_registers(
    const StoreHandle& handle, std::uint8_t unit_id, std::uint16_t read_address,
    std::uint16_t read_quantity, std::uint16_t write_address,
    std::span<const std::uint16_t> values) {
  // Both windows are checked before the lock, the write range first, so either refusal leaves the
  // request uncounted.
  const auto* windows = handle.windows.get();
  if (auto covered =
          check_windows(windows, DataArea::HoldingRegisters, unit_id, write_address, values.size());
      !covered) {
    return unexpected(covered.error());
  }
  if (auto covered =
          check_windows(windows, DataArea::HoldingRegisters, unit_id, read_address, read_quantity);
      !covered) {
    return unexpected(covered.error());
  }
  auto guard = handle.store->lock_exclusive();
  guard->count_request();
  auto& regs = guard->holding_registers;
  // Every check before the write: a refused request must leave the
  // registers and change_counter as they were.
  if (values.empty() || read_quantity == 0) return unexpected(ExceptionCode::IllegalDataValue);
  // Either range running past the holding registers refuses the whole request, including the
  // write.
  if (beyond(write_address, values.size(), regs.size()) ||
      beyond(read_address, read_quantity, regs.size())) {
    return unexpected(ExceptionCode::IllegalDataAddress);
  }
  // The write comes before the read, so overlapping ranges read the new values. Writing two values
  // at 10 and reading four from 9 gives the old 9, the two new values and the old 12.
  std::copy(values.begin(), values.end(), regs.begin() + write_address);
  ++guard->change_counter;
  return copy_range<std::uint16_t>(regs, read_address, read_quantity);
}

// ------------------------------------- diagnostics, FIFO, files, identity

Result<std::uint8_t, ExceptionCode> store_read_exception_status(const UnitFilter& filter,
                                                                std::uint8_t unit_id) {
  // A unit the filter rejects gets GatewayTargetFailedToRespond, and the request is not counted.
  if (!unit_accepted(filter, unit_id))
    return unexpected(ExceptionCode::GatewayTargetFailedToRespond);
  return store_read_exception_status_unchecked(*filter.handle.store);
}

std::uint8_t store_read_exception_status_unchecked(GuardedStore& store) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  return guard->exception_status;
}

Result<std::uint16_t, ExceptionCode> store_diagnostics(GuardedStore& store,
                                                       std::uint16_t sub_function,
                                                       std::uint16_t data) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  // The request is counted before the switch, so a reset also wipes the count of the resetting
  // request.
  switch (sub_function) {
    case 0:
      return data;
    case 1:
      reset_counters(*guard);
      return data;
    // Sub-function 2 returns the register and ignores data.
    case 2:
      return guard->diagnostic_register;
    case 10:
      // Sub-function 10 also clears diagnostic_register and answers 0, whatever data was sent.
      reset_counters(*guard);
      guard->diagnostic_register = 0;
      return std::uint16_t{0};
    // Any other sub-function is refused, although the request has already been counted.
    default:
      return unexpected(ExceptionCode::IllegalFunction);
  }
}

CommEventCounter store_get_comm_event_counter(GuardedStore& store) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  return CommEventCounter{0, guard->event_count};
}

CommEventLog store_get_comm_event_log(GuardedStore& store) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  // Both counts include this request; the log entries are copied oldest first.
  return CommEventLog{0, guard->event_count, guard->message_count,
                      Bytes(guard->event_log.begin(), guard->event_log.end())};
}

Bytes store_report_server_id(GuardedStore& store, std::uint8_t unit_id) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  Bytes data = ascii(kServerId);
  // The id text is followed by the byte 0xFF, then by the caller's unit id.
  data.push_back(0xFF);
  data.push_back(unit_id);
  return data;
}

Result<std::vector<std::vector<std::uint16_t>>, ExceptionCode> store_read_file_record(
    GuardedStore& store, std::span<const FileRecordRequest> sub_requests) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  std::vector<std::vector<std::uint16_t>> records;
  records.reserve(sub_requests.size());
  for (const auto& sub : sub_requests) {
    const auto it = guard->file_records.find({sub.file_number, sub.record_number});
    // The first missing record refuses the whole read; no partial list is returned.
    if (it == guard->file_records.end()) return unexpected(ExceptionCode::IllegalDataAddress);
    // A read asks for the whole record, neither part of it nor more.
    if (it->second.size() != sub.record_length) return unexpected(ExceptionCode::IllegalDataValue);
    // Each record is copied, so the reply does not depend on the store once the lock is released.
    records.push_back(it->second);
  }
  return records;
}

Result<void, ExceptionCode> store_write_file_record(GuardedStore& store,
                                                    std::span<const FileRecordWrite> sub_requests) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  auto& files = guard->file_records;
  for (const auto& sub : sub_requests) {
    // An empty sub-request refuses the rest, but the sub-requests before it have already been
    // written.
    if (sub.data.empty()) return unexpected(ExceptionCode::IllegalDataValue);
    const auto key = std::make_pair(sub.file_number, sub.record_number);
    auto it = files.find(key);
    if (it != files.end()) {
      // An existing record is replaced whole and may change length; later reads must then ask for
      // its new length exactly.
      it->second = sub.data;
      continue;
    }
    // Records are never removed: without a cap a client could grow the
    // store until the process runs out of memory.
    if (files.size() >= kMaxFileRecords) return unexpected(ExceptionCode::ServerDeviceFailure);
    files.emplace(key, sub.data);
  }
  return {};
}

Result<std::vector<std::uint16_t>, ExceptionCode> store_read_fifo_queue(
    GuardedStore& store, std::uint16_t pointer_address) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  const auto it = guard->fifo_queues.find(pointer_address);
  if (it == guard->fifo_queues.end()) return unexpected(ExceptionCode::IllegalDataAddress);
  // The whole queue is returned; dispatch refuses a queue of more than 31 values.
  return std::vector<std::uint16_t>(it->second.begin(), it->second.end());
}

Result<ModbusResponse::ReadDeviceIdentification, ExceptionCode> store_read_device_identification(
    GuardedStore& store, std::uint8_t read_code, std::uint8_t object_id) {
  auto guard = store.lock_exclusive();
  guard->count_request();
  // Read codes outside 1 to 4 are refused before any lookup, but only after the request has been
  // counted.
  if (read_code < 1 || read_code > 4) return unexpected(ExceptionCode::IllegalDataValue);
  std::vector<DeviceObject> objects;
  for (const auto& object : guard->identification) {
    // Stream access (1-3) gives every object from object_id on, whatever
    // the code; individual access (4) gives the one object.
    const bool wanted =
        read_code == 4 ? object.object_id == object_id : object.object_id >= object_id;
    if (wanted) objects.push_back(object);
  }
  // With object_id 1, code 1 returns objects 1 and 2 and code 4 returns only object 1; object_id 5
  // matches none and is refused.
  if (objects.empty()) return unexpected(ExceptionCode::IllegalDataAddress);
  return ModbusResponse::ReadDeviceIdentification{read_code, 0x01, false, 0, std::move(objects)};
}

// ---------------------------------------------------------------- dispatch

Result<ModbusResponse, ExceptionCode> dispatch_request(const StoreHandle& handle,
                                                       std::uint8_t unit_id,
                                                       ModbusRequest request) {
  // No unit filter applies here, so every unit id is answered.
  return dispatch(handle, unit_id, std::move(request));
}

Result<ModbusResponse, ExceptionCode> dispatch_unit_request(const UnitFilter& filter,
                                                            std::uint8_t unit_id,
                                                            ModbusRequest request) {
  if (!unit_accepted(filter, unit_id))
    return unexpected(ExceptionCode::GatewayTargetFailedToRespond);
  // Only an accepted unit reaches the store, and its id is passed on for the window checks and the
  // server-id reply.
  return dispatch(filter.handle, unit_id, std::move(request));
}

ModbusResponse response_or_exception(Result<ModbusResponse, ExceptionCode> result,
                                     std::uint8_t function_code) {
  // A successful result passes through unchanged; function_code is used only to build the
  // exception response.
  if (result) return std::move(*result);
  return ModbusResponse::Exception{function_code, result.error()};
}

}  // namespace tarvo::modbus
