#pragma once
// A run of consecutive points of one data area, as the application reads
// and writes them, and the area names of the application's commands.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/modbus/data_area.hpp"

namespace tarvo::quelta {

// The values of consecutive points in address order: bits for coils and
// discrete inputs, 16-bit words for holding and input registers.
struct AreaValues {
  struct Bits {
    std::vector<bool> values;
    bool operator==(const Bits&) const = default;
  };
  struct Registers {
    std::vector<std::uint16_t> values;
    bool operator==(const Registers&) const = default;
  };

  std::variant<Bits, Registers> value;

  bool operator==(const AreaValues&) const = default;
};

// The area with exactly this name ("coils", "discrete_inputs",
// "holding_registers", "input_registers"; case and blanks count), else
// "unknown data area '{}'" with the name as given.
Result<tarvo::modbus::DataArea, std::string> parse_data_area(std::string_view name);

}  // namespace tarvo::quelta
