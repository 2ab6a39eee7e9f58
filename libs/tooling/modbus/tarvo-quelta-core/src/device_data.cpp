// The application's reads and writes of a running device's points.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "tarvo/modbus/pdu.hpp"
#include "tarvo/quelta/area_values.hpp"
#include "tarvo/quelta/runtime.hpp"

namespace tarvo::quelta {

namespace {

using tarvo::modbus::ExceptionCode;

// Wraps a Modbus exception code as an InvalidOperation whose text carries the code's name, so the
// application's calls report the same exception a bad run maps to under the Modbus rules.
RuntimeError exception_error(ExceptionCode code) {
  return RuntimeError::invalid_operation(
      fmt::format("Modbus exception: {}", tarvo::modbus::exception_code_name(code)));
}

// The Modbus order of the range checks: an empty run before one past the
// end, which is computed in size_t so 65535 + 65535 cannot wrap.
Result<void, RuntimeError> check_run(const tarvo::modbus::DeviceStore& store, DataArea area,
                                     std::uint16_t address, std::size_t count) {
  // An empty run fails first with IllegalDataValue, even at an address past the end. Example:
  // address 65535 and count 65535 against an area of 100 give 131070 in size_t, which is above
  // 100, so the result is IllegalDataAddress with no wrap to a small number.
  if (count == 0) return tarvo::unexpected(exception_error(ExceptionCode::IllegalDataValue));
  if (std::size_t{address} + count > store.area_length(area)) {
    return tarvo::unexpected(exception_error(ExceptionCode::IllegalDataAddress));
  }
  return {};
}

}  // namespace

// Compares against the four areas in order and returns the first whose data_area_name equals
// `name` exactly. Any other text, including a difference in case, fails with a message that quotes
// the name.
Result<DataArea, std::string> parse_data_area(std::string_view name) {
  for (const DataArea area : {DataArea::Coils, DataArea::DiscreteInputs, DataArea::HoldingRegisters,
                              DataArea::InputRegisters}) {
    if (name == tarvo::modbus::data_area_name(area)) return area;
  }
  return tarvo::unexpected(fmt::format("unknown data area '{}'", name));
}

Result<AreaValues, RuntimeError> QueltaRuntime::read_points(std::string_view device_id,
                                                            std::uint8_t unit_id, DataArea area,
                                                            std::uint16_t address,
                                                            std::uint16_t quantity) const {
  // The map lock is shared, then the store's lock is shared, and both stay held until return, so
  // the copied run cannot interleave with a write or with the tick's exclusive update of the
  // store.
  std::shared_lock map_lock(devices->mutex);
  auto entry = find_running_device(devices->entries, device_id, unit_id);
  if (!entry) return tarvo::unexpected(std::move(entry.error()));
  const auto store = (*entry)->store->lock_shared();
  if (auto ok = check_run(*store, area, address, quantity); !ok) {
    return tarvo::unexpected(std::move(ok.error()));
  }
  // Bit areas hold one byte per bit, and any nonzero byte reads as true. check_run has already
  // rejected a zero quantity and any run past the end, so subspan stays inside the area.
  if (tarvo::modbus::is_bit_area(area)) {
    const auto bits = store->bits(area).subspan(address, quantity);
    AreaValues::Bits out;
    out.values.reserve(quantity);
    for (const std::uint8_t b : bits) out.values.push_back(b != 0);
    return AreaValues{std::move(out)};
  }
  const auto words = store->words(area).subspan(address, quantity);
  return AreaValues{AreaValues::Registers{{words.begin(), words.end()}}};
}

Result<void, RuntimeError> QueltaRuntime::write_points(std::string_view device_id,
                                                       std::uint8_t unit_id, DataArea area,
                                                       std::uint16_t address,
                                                       const AreaValues& values) {
  // The lock order is the same as in read_points (map shared, then the entry's store), but the
  // store is taken exclusive because the run is overwritten.
  std::shared_lock map_lock(devices->mutex);
  auto entry = find_running_device(devices->entries, device_id, unit_id);
  if (!entry) return tarvo::unexpected(std::move(entry.error()));
  auto store = (*entry)->store->lock_exclusive();

  const auto* bits = std::get_if<AreaValues::Bits>(&values.value);
  const auto* words = std::get_if<AreaValues::Registers>(&values.value);
  // Only Bits written to coils or Registers written to holding registers pass. A mismatched value
  // kind, or any write to an input area, fails here before the range check.
  if (!(area == DataArea::Coils && bits) && !(area == DataArea::HoldingRegisters && words)) {
    return tarvo::unexpected(
        RuntimeError::invalid_operation("only coils and holding registers are writable"));
  }
  // The run length is the number of values given, so an empty list fails in check_run with
  // IllegalDataValue.
  const std::size_t count = bits ? bits->values.size() : words->values.size();
  if (auto ok = check_run(*store, area, address, count); !ok) {
    return tarvo::unexpected(std::move(ok.error()));
  }
  if (bits) {
    std::copy(bits->values.begin(), bits->values.end(), store->bits(area).begin() + address);
  } else {
    std::copy(words->values.begin(), words->values.end(), store->words(area).begin() + address);
  }
  // One write raises the counter once, whatever its length. The tick then sees a counter that
  // differs from the one it recorded and sends a DataEvent for the device.
  store->change_counter += 1;
  return {};
}

}  // namespace tarvo::quelta
