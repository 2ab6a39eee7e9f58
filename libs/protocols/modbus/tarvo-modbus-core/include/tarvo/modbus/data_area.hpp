#pragma once
// The four Modbus data areas. The index numbers the areas throughout the
// system: the device store's arrays, the project file and the commands.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvo::modbus {

enum class DataArea : std::uint8_t {
  Coils = 0,
  DiscreteInputs = 1,
  HoldingRegisters = 2,
  InputRegisters = 3,
};

inline constexpr std::size_t kDataAreaCount = 4;

// The points of each area of every started device's store; the project
// check keeps windows and simulated points inside them.
inline constexpr std::size_t kDefaultAreaSize = 10'000;

// "coils", "discrete_inputs", "holding_registers", "input_registers".
constexpr std::string_view data_area_name(DataArea area) {
  switch (area) {
    case DataArea::Coils:
      return "coils";
    case DataArea::DiscreteInputs:
      return "discrete_inputs";
    case DataArea::HoldingRegisters:
      return "holding_registers";
    case DataArea::InputRegisters:
      return "input_registers";
  }
  return "unknown";
}

constexpr std::size_t data_area_index(DataArea area) { return static_cast<std::size_t>(area); }

// Coils and discrete inputs hold bits; the other two hold 16-bit registers.
constexpr bool is_bit_area(DataArea area) {
  return area == DataArea::Coils || area == DataArea::DiscreteInputs;
}

}  // namespace tarvo::modbus
