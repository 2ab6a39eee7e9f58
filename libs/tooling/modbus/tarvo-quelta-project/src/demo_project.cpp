/*
 * Builds a fixed sample project in memory: one TCP device that answers any unit id, in full
 * register mode, with two windows starting at address 0 and three simulated points driven by sine,
 * ramp and constant generators. The project ticks every 100 ms.
 */
#include "tarvo/quelta/project.hpp"

namespace tarvo::quelta {

QueltaProject demo_project() {
  SimulationDevice device;
  device.id = "dev-1";
  device.name = "Modbus \xE7\xBD\x91\xE5\x85\xB3";
  device.connection = SlaveConnection{SlaveConnection::Tcp{502}};
  device.unit = UnitMode{UnitMode::Any{}};
  device.registers = RegisterMode::Full;
  device.windows = {
      WindowDef{"win-holding", DataArea::HoldingRegisters, std::nullopt, 0, 4},
      WindowDef{"win-input", DataArea::InputRegisters, std::nullopt, 0, 3},
  };
  device.simulations = {
      PointSimulation{DataArea::InputRegisters, 0, PointFormat::Float,
                      Simulation{Simulation::Sine{2000, 10.0, 25.0}}},
      // No format: the point counts one register wide and the tick writes
      // it as an unsigned register.
      PointSimulation{DataArea::InputRegisters, 2, std::nullopt,
                      Simulation{Simulation::Ramp{0, 100, 1, 500}}},
      PointSimulation{DataArea::HoldingRegisters, 0, PointFormat::Unsigned,
                      Simulation{Simulation::Constant{PointValue{std::uint16_t{1}}}}},
  };

  QueltaProject project;
  project.format_version = kCurrentFormatVersion;
  project.name = "Quelta Demo";
  project.tick_interval_ms = 100;
  project.devices.push_back(std::move(device));
  return project;
}

}  // namespace tarvo::quelta
