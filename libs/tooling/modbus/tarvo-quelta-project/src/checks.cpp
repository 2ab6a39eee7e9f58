/*
 * Checks a project's rules and turns simulation and fault-profile errors into text.
 * validate_project calls check_project, which checks the project's own fields and then calls
 * check_device for each device in turn. check_device runs check_connection, then check_window on
 * each window, then check_point on each simulated point (which uses check_simulation and
 * point_width), then check_fault_profile. Every check returns at its first fault, so one message
 * at most comes back, and validate_project wraps it in ProjectError::invalid. Device ids and TCP
 * ports are collected across the loop over devices, so that duplicates are refused.
 */
#include "tarvo/quelta/checks.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "tarvo/core/text.hpp"
#include "tarvo/core/variant.hpp"
#include "tarvo/modbus/pdu.hpp"

namespace tarvo::quelta {

// Each alternative carries no data and maps to one fixed sentence; the "invalid simulation: "
// prefix is added by check_point, not here.
std::string SimulationError::text() const {
  return std::visit(
      core::Overloaded{
          [](const NonZero&) { return std::string("period must be non-zero"); },
          [](const InvalidRange&) {
            return std::string("simulation range is invalid: min exceeds max");
          },
          [](const RampStep&) { return std::string("ramp step must be positive"); },
          [](const DutyCycle&) { return std::string("duty cycle must be in 0.0..=1.0"); },
          [](const WalkStep&) { return std::string("random walk max step must be positive"); },
      },
      value);
}

// UnknownExceptionCode is the only alternative that carries data, and its code is printed as a
// number, e.g. "unknown exception code 9".
std::string FaultError::text() const {
  return std::visit(
      core::Overloaded{
          [](const DropRate&) { return std::string("drop rate must be in 0.0..=1.0"); },
          [](const BitFlipRate&) { return std::string("bit flip rate must be in 0.0..=1.0"); },
          [](const UniformDelay&) { return std::string("uniform delay minimum exceeds maximum"); },
          [](const FixedDelay&) { return std::string("fixed delay must be non-zero"); },
          [](const UnknownExceptionCode& e) {
            return fmt::format("unknown exception code {}", e.code);
          },
      },
      value);
}

// Gives the number of 16-bit registers a point spans for its format: 1, 2 or 4, and 1 when there
// is no format. For example, a Double point at address 10 covers registers 10 to 13.
std::uint32_t point_width(std::optional<PointFormat> format) {
  if (!format) return 1;
  switch (*format) {
    case PointFormat::Signed:
    case PointFormat::Unsigned:
    case PointFormat::Hex:
    case PointFormat::Binary:
    case PointFormat::String:
      return 1;
    case PointFormat::Long:
    case PointFormat::LongSwap:
    case PointFormat::UnsignedLong:
    case PointFormat::UnsignedLongSwap:
    case PointFormat::Float:
    case PointFormat::FloatSwap:
      return 2;
    case PointFormat::Double:
    case PointFormat::DoubleSwap:
    case PointFormat::Int64:
    case PointFormat::Int64Swap:
    case PointFormat::Uint64:
    case PointFormat::Uint64Swap:
      return 4;
  }
  // Reached only by a value outside the listed enumerators; such a value counts as one register
  // wide.
  return 1;
}

namespace {

// NaN fails as well: it is not inside the range.
bool is_unit_fraction(double v) { return v >= 0.0 && v <= 1.0; }

SimulationError period_error() { return {SimulationError::NonZero{}}; }

// std::visit picks the overload for the generator's alternative. Within each overload the rules
// run in the order written, and the first one broken is the one reported. For example, a ramp with
// period 0, min 5 and max 1 reports the period, not the range. Random and RandomWalk have no
// period, so they are not checked for one.
struct SimulationRules {
  using Found = std::optional<SimulationError>;

  Found operator()(const Simulation::Constant&) const { return std::nullopt; }
  Found operator()(const Simulation::Sine& s) const {
    if (s.period_ms == 0) return period_error();
    return std::nullopt;
  }
  Found operator()(const Simulation::Ramp& s) const {
    if (s.period_ms == 0) return period_error();
    if (s.min > s.max) return SimulationError{SimulationError::InvalidRange{}};
    if (s.step <= 0) return SimulationError{SimulationError::RampStep{}};
    return std::nullopt;
  }
  Found operator()(const Simulation::Pulse& s) const {
    if (s.period_ms == 0) return period_error();
    if (!is_unit_fraction(s.duty)) return SimulationError{SimulationError::DutyCycle{}};
    return std::nullopt;
  }
  Found operator()(const Simulation::Random& s) const {
    if (s.min > s.max) return SimulationError{SimulationError::InvalidRange{}};
    return std::nullopt;
  }
  Found operator()(const Simulation::RandomWalk& s) const {
    if (s.min > s.max) return SimulationError{SimulationError::InvalidRange{}};
    if (s.max_step <= 0) return SimulationError{SimulationError::WalkStep{}};
    return std::nullopt;
  }
};

using Message = std::optional<std::string>;

std::string in_device(const SimulationDevice& d, std::string_view message) {
  return fmt::format("device '{}': {}", d.id, message);
}

// The message already names the device, so check_device returns it without the "device '…': "
// prefix.
Message unit_id_error(const SimulationDevice& d, std::uint8_t unit_id, unsigned bound) {
  return fmt::format("device '{}' unit id {} must be in 1..={}", d.id, unit_id, bound);
}

// For TCP, the Any unit mode passes, and a fixed id only has to be non-zero, since a u8 cannot
// exceed 255. Serial needs a non-blank URI, a non-zero baud rate and a fixed unit id in 1..=247;
// Any is refused there.
Message check_connection(const SimulationDevice& d) {
  const auto* fixed = std::get_if<UnitMode::Fixed>(&d.unit.value);
  if (const auto* tcp = std::get_if<SlaveConnection::Tcp>(&d.connection.value)) {
    if (tcp->port == 0) return "TCP port must be non-zero";
    if (fixed && fixed->unit_id == 0) return unit_id_error(d, fixed->unit_id, 255);
    return std::nullopt;
  }
  // Any connection that is not TCP is taken to be the serial alternative here.
  const auto& serial = std::get<SlaveConnection::Serial>(d.connection.value);
  if (core::is_blank(serial.uri)) return "serial URI must not be empty";
  if (serial.baud_rate == 0) return "serial baud rate must be non-zero";
  if (!fixed) return fmt::format("serial device '{}' must use a fixed unit id", d.id);
  if (fixed->unit_id < 1 || fixed->unit_id > 247) return unit_id_error(d, fixed->unit_id, 247);
  return std::nullopt;
}

// The address plus quantity is the first register past the window, and it may equal the area limit
// but not exceed it. A window with no unit id passes; only an explicit 0 is refused.
Message check_window(const WindowDef& w) {
  if (core::is_blank(w.id)) return "window id must not be empty";
  if (w.quantity == 0) return "window quantity must be non-zero";
  // Both are 16-bit, so the sum cannot overflow 32 bits.
  if (std::uint32_t(w.address) + w.quantity > modbus::kDefaultAreaSize)
    return fmt::format("window at {} exceeds the {}-point area limit", w.address,
                       modbus::kDefaultAreaSize);
  if (w.unit_id && *w.unit_id == 0) return "window unit id must be in 1..=255";
  return std::nullopt;
}

// The generator is checked before the area. A point in a bit area only has to carry no format,
// while a register point must fit inside the area with its full width. For example, a Float point
// at address A needs A + 2 to be no more than kDefaultAreaSize.
Message check_point(const PointSimulation& p) {
  if (auto e = check_simulation(p.sim)) return fmt::format("invalid simulation: {}", e->text());
  if (modbus::is_bit_area(p.area)) {
    if (p.format)
      return fmt::format("bit-area simulation point at {} cannot carry a format", p.address);
    return std::nullopt;
  }
  if (std::uint32_t(p.address) + point_width(p.format) > modbus::kDefaultAreaSize)
    return fmt::format("simulation point at {} exceeds the {}-point area limit", p.address,
                       modbus::kDefaultAreaSize);
  return std::nullopt;
}

// Window and point messages get the device prefix, so a window of quantity 0 in device "d1" reads
// "device 'd1': window quantity must be non-zero". Connection and fault-profile messages are
// returned without it.
Message check_device(const SimulationDevice& d) {
  if (core::is_blank(d.id) || core::is_blank(d.name))
    return fmt::format("{} id and name must not be empty", "device");
  if (auto m = check_connection(d)) return m;
  for (const auto& w : d.windows) {
    if (auto m = check_window(w)) return in_device(d, *m);
  }
  for (const auto& p : d.simulations) {
    if (auto m = check_point(p)) return in_device(d, *m);
  }
  if (d.fault) {
    if (auto e = check_fault_profile(*d.fault))
      return fmt::format("invalid fault profile: {}", e->text());
  }
  return std::nullopt;
}

Message check_project(const QueltaProject& project) {
  if (project.format_version != kCurrentFormatVersion)
    return fmt::format("unsupported format version {}", project.format_version);
  if (core::is_blank(project.name)) return "project name must not be empty";
  if (project.tick_interval_ms == 0) return "tick interval must be non-zero";
  // Ids compare byte for byte, untrimmed.
  std::set<std::string_view> ids;
  std::set<std::uint16_t> ports;
  for (const auto& d : project.devices) {
    // The device's own checks run before the duplicate checks, so a device that is both broken and
    // a duplicate reports its own fault.
    if (auto m = check_device(d)) return m;
    if (!ids.insert(d.id).second) return fmt::format("duplicate device id '{}'", d.id);
    // Only TCP ports are collected, so serial devices never clash here. Two TCP devices on port
    // 502 give "TCP port 502 is used by more than one device".
    if (const auto* tcp = std::get_if<SlaveConnection::Tcp>(&d.connection.value)) {
      if (!ports.insert(tcp->port).second)
        return fmt::format("TCP port {} is used by more than one device", tcp->port);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SimulationError> check_simulation(const Simulation& sim) {
  return std::visit(SimulationRules{}, sim.value);
}

// The rules are checked in this order: drop rate, bit-flip rate, delay, then the overrides in list
// order, and the first unknown code found is the one reported.
std::optional<FaultError> check_fault_profile(const FaultProfile& p) {
  if (!is_unit_fraction(p.drop_rate)) return FaultError{FaultError::DropRate{}};
  if (!is_unit_fraction(p.bit_flip_rate)) return FaultError{FaultError::BitFlipRate{}};
  if (p.delay) {
    // A delay that is not Fixed is taken as Uniform. A Uniform delay whose min equals its max
    // passes, and so does one of 0 to 0.
    if (const auto* fixed = std::get_if<DelaySpec::Fixed>(&p.delay->value)) {
      if (fixed->millis == 0) return FaultError{FaultError::FixedDelay{}};
    } else {
      const auto& uniform = std::get<DelaySpec::Uniform>(p.delay->value);
      if (uniform.min_ms > uniform.max_ms) return FaultError{FaultError::UniformDelay{}};
    }
  }
  for (const auto& o : p.exception_overrides) {
    if (!tarvo::modbus::is_exception_code(o.code))
      return FaultError{FaultError::UnknownExceptionCode{o.code}};
  }
  return std::nullopt;
}

// The message is wrapped so that ProjectError::text shows, for example, "invalid project: tick
// interval must be non-zero".
Result<void, ProjectError> validate_project(const QueltaProject& project) {
  if (auto m = check_project(project)) return tl::unexpected(ProjectError::invalid(std::move(*m)));
  return {};
}

}  // namespace tarvo::quelta
