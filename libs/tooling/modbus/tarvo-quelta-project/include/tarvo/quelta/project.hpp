#pragma once
// The project: a named list of simulated devices and the tick of the
// value simulation. Plain values; a copy is a deep copy.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvo/modbus/serial_frame.hpp"
#include "tarvo/quelta/fault_profile.hpp"
#include "tarvo/quelta/simulation.hpp"

namespace tarvo::quelta {

// The file format version this system reads and writes.
inline constexpr std::uint32_t kCurrentFormatVersion = 2;

// Serial framing, RTU with CRC-16 or ASCII with LRC ("rtu", "ascii"): the
// codec's own type, as DataArea is.
using tarvo::modbus::SerialMode;

// Which addresses a device serves ("full", "custom").
enum class RegisterMode : std::uint8_t { Full, Custom };

// Where a device listens ("type": "tcp" or "serial").
struct SlaveConnection {
  // No member initialisers in a first alternative: the variant's default
  // constructor could not see them inside the enclosing class. The variant
  // value-initialises it, so the port of a default connection is 0.
  struct Tcp {
    std::uint16_t port;
    bool operator==(const Tcp&) const = default;
  };
  struct Serial {
    std::string uri;
    SerialMode mode = SerialMode::Rtu;
    std::uint32_t baud_rate = 0;
    bool operator==(const Serial&) const = default;
  };

  std::variant<Tcp, Serial> value;

  bool operator==(const SlaveConnection&) const = default;
};

// Which unit ids a device answers ("mode": "any" or "fixed").
struct UnitMode {
  struct Any {
    bool operator==(const Any&) const = default;
  };
  struct Fixed {
    std::uint8_t unit_id = 0;
    bool operator==(const Fixed&) const = default;
  };

  std::variant<Any, Fixed> value;

  bool operator==(const UnitMode&) const = default;
};

// A served address range; covers address ..= address + quantity - 1.
struct WindowDef {
  std::string id;
  DataArea area{};
  std::optional<std::uint8_t> unit_id;  // absent: every unit
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;

  bool operator==(const WindowDef&) const = default;
};

struct SimulationDevice {
  std::string id;
  std::string name;
  SlaveConnection connection;
  UnitMode unit;
  RegisterMode registers = RegisterMode::Full;
  std::vector<WindowDef> windows;
  std::vector<PointSimulation> simulations;
  std::optional<FaultProfile> fault;

  bool operator==(const SimulationDevice&) const = default;
};

struct QueltaProject {
  std::uint32_t format_version = kCurrentFormatVersion;
  std::string name;
  std::uint64_t tick_interval_ms = 100;
  std::vector<SimulationDevice> devices;

  bool operator==(const QueltaProject&) const = default;
};

// The built-in project the application starts with ("Quelta Demo": one
// TCP device "dev-1" on port 502, any unit, full registers, two windows,
// three simulated points, a tick of 100 ms).
QueltaProject demo_project();

}  // namespace tarvo::quelta
