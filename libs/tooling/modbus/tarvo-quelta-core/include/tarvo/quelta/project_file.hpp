#pragma once
// The project file: reading records from a parsed JSON tree and writing them
// in the normalised pretty layout. Readers stop at the first fault; their
// errors carry no position. Writers cannot fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/quelta/fault_profile.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/json/read.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/quelta/project_error.hpp"
#include "tarvo/quelta/simulation.hpp"

namespace tarvo::quelta {

// The project file's records are read from and written to the JSON library's
// tree and writer.
using json::JsonValue;
using json::JsonWriter;
using json::Nesting;

// ---- whole projects ----------------------------------------------------------

// Checks the project (validate_project) and, when it passes, gives its
// pretty JSON text; a failed check is returned unchanged and nothing is written.
// `expected_size` (the size of the text the project was read from, when there
// is one) is room made for the text up front: a large text is then written
// into one buffer instead of a string of ever larger ones.
Result<std::string, ProjectError> project_to_pretty_json(const QueltaProject& project,
                                                         std::size_t expected_size = 0);

// Reads a project from a parsed tree (object or array form). Performs no
// semantic check: the caller runs validate_project.
Result<QueltaProject, JsonError> project_from_value(const JsonValue& value);

// Writes the project object at the writer's current level, unchecked.
void serialize_project(JsonWriter& w, const QueltaProject& project);

// ---- devices and their parts ---------------------------------------------------

Result<std::vector<SimulationDevice>, JsonError> devices_from_value(const JsonValue& value);
Result<SimulationDevice, JsonError> device_from_value(const JsonValue& value);
Result<SlaveConnection, JsonError> connection_from_value(const JsonValue& value);
Result<UnitMode, JsonError> unit_mode_from_value(const JsonValue& value);
Result<RegisterMode, JsonError> register_mode_from_value(const JsonValue& value);
// Inside a serial connection the mode stands in a tagged union's content,
// where {"rtu": {}} reads like {"rtu": null}.
Result<SerialMode, JsonError> serial_mode_from_value(const JsonValue& value,
                                                     Nesting nesting = Nesting::Plain);
Result<std::vector<WindowDef>, JsonError> windows_from_value(const JsonValue& value);
Result<DataArea, JsonError> data_area_from_value(const JsonValue& value,
                                                 Nesting nesting = Nesting::Plain);

void serialize_device(JsonWriter& w, const SimulationDevice& device);
// The data area's name as a string value.
void serialize_area(JsonWriter& w, DataArea area);

// ---- simulated points ------------------------------------------------------------

Result<std::vector<PointSimulation>, JsonError> point_simulations_from_value(
    const JsonValue& value);
// null is no format.
Result<std::optional<PointFormat>, JsonError> point_format_from_value(const JsonValue& value);
Result<Simulation, JsonError> simulation_from_content(const JsonValue& value);
Result<PointValue, JsonError> point_value_from_content(const JsonValue& value);

// A point object; "format" is left out when the point has none.
void serialize_point(JsonWriter& w, const PointSimulation& point);
// The member `key` with the value as a one-key object, e.g. "value": {"U16": 1}.
void serialize_point_value(JsonWriter& w, std::string_view key, const PointValue& value);

// ---- fault profiles ---------------------------------------------------------------

// null is no profile.
Result<std::optional<FaultProfile>, JsonError> fault_profile_from_value(const JsonValue& value);
// null is no delay.
Result<std::optional<DelaySpec>, JsonError> delay_spec_from_value(const JsonValue& value);
Result<std::vector<ExceptionOverride>, JsonError> exception_overrides_from_value(
    const JsonValue& value);

// The value of the device key "fault": null, or the profile object.
void serialize_fault(JsonWriter& w, const std::optional<FaultProfile>& fault);

}  // namespace tarvo::quelta
