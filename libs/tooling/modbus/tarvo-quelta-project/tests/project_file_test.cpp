/*
 * Tests the project file layer from end to end. parse_json_value turns text into a JSON tree,
 * project_from_value turns the tree into QueltaProject records, and project_to_pretty_json
 * validates a project and writes it back as indented text. Small builders splice one member into
 * an otherwise valid device, so each table row changes a single thing. read_result turns an error
 * from either stage into the text a user would see. The tests pin exact error messages, the object
 * and array forms that read alike, defaults, number and string formatting, and that a write, read
 * and second write give the same records and the same bytes.
 */
#include "tarvo/quelta/project_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tarvo/quelta/checks.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;
namespace {

// Parse and read a whole project text; "OK" or the error's text as the
// user interface would show it.
std::string read_result(std::string_view text) {
  // The syntax stage. Only its errors carry a line and column, which from_json appends to the
  // message as "at line L column C".
  auto tree = parse_json_value(text);
  // A syntax error ends the read before conversion, so a row never reports both a syntax error and
  // a conversion error.
  if (!tree) return ProjectError::from_json(tree.error()).text();
  auto project = project_from_value(*tree);
  if (!project) {
    // Conversion errors must have no position. A nonzero line here would make text() append a
    // position that does not point at the offending member. The raw input is printed to identify
    // the row.
    EXPECT_EQ(project.error().line, 0u) << text;
    return ProjectError::from_json(project.error()).text();
  }
  return "OK";
}

// Failures are recorded as non-fatal expectations, and a default QueltaProject is returned so the
// test continues. Its later comparisons then fail as well and show which values differ.
QueltaProject read_ok(std::string_view text) {
  auto tree = parse_json_value(text);
  EXPECT_TRUE(tree.has_value()) << text;
  auto project = project_from_value(*tree);
  EXPECT_TRUE(project.has_value()) << text << ": " << (project ? "" : project.error().text());
  return project ? *project : QueltaProject{};
}

// Keys given twice keep their last value, so a member appended to a valid
// device replaces the one before it: each case states only what it changes.
std::string device_with(std::string_view extra) {
  // A minimal valid device: a tcp connection on port 502, unit mode any and full registers. extra
  // must start with a comma. For example, connection("5") appends `, "connection": 5`, and because
  // the later key wins, only the connection differs from the valid base.
  return std::string(R"({"format_version": 2, "name": "n", "devices": [{"id": "d", "name": "n",)"
                     R"( "connection": {"type": "tcp", "port": 502}, "unit": {"mode": "any"},)"
                     R"( "registers": "full")") +
         std::string(extra) + "}]}";
}
// The device element is given whole. Rows use this where a required member has to be absent, or
// where the device is written in array form, which device_with cannot express.
std::string device_text(std::string_view device) {
  return R"({"format_version": 2, "name": "n", "devices": [)" + std::string(device) + "]}";
}
// connection, unit, registers, windows, points and fault each replace one device member through
// device_with's last-key-wins rule.
std::string connection(std::string_view c) {
  return device_with(std::string(R"(, "connection": )") + std::string(c));
}
std::string unit(std::string_view u) {
  return device_with(std::string(R"(, "unit": )") + std::string(u));
}
std::string registers(std::string_view r) {
  return device_with(std::string(R"(, "registers": )") + std::string(r));
}
std::string windows(std::string_view w) {
  return device_with(std::string(R"(, "windows": )") + std::string(w));
}
std::string points(std::string_view p) {
  return device_with(std::string(R"(, "simulations": )") + std::string(p));
}
// Wraps one point object or array in a one-element simulations list.
std::string point(std::string_view p) { return points("[" + std::string(p) + "]"); }
// Fixes the area to holding registers and the address to 1, so only the simulation member varies
// and any error must come from it.
std::string sim(std::string_view s) {
  return point(R"({"area": "holding_registers", "address": 1, "sim": )" + std::string(s) + "}");
}
// Wraps a typed value in a constant simulation. Value errors are therefore reported from three
// levels down: point, simulation, value.
std::string value(std::string_view v) {
  return sim(R"({"kind": "constant", "value": )" + std::string(v) + "}");
}
// Replacing the fault member alone leaves delay, rates and overrides at their defaults unless the
// row sets them.
std::string fault(std::string_view f) {
  return device_with(std::string(R"(, "fault": )") + std::string(f));
}
// A fault object that holds only a delay. This works because every other fault member has a
// default (see fault("{}") being OK).
std::string delay(std::string_view d) { return fault(R"({"delay": )" + std::string(d) + "}"); }
// A fault object that holds only exception_overrides, used by the override rows.
std::string overrides(std::string_view o) {
  return fault(R"({"exception_overrides": )" + std::string(o) + "}");
}

// The full list of accepted point format names, in the order the error text lists them. Both the
// array-form and object-form rows for the unknown "Long" expect this exact suffix, so adding or
// reordering a format changes both rows.
const std::string kFormatNames =
    "one of `signed`, `unsigned`, `hex`, `binary`, `long`, `long_swap`, `unsigned_long`, "
    "`unsigned_long_swap`, `float`, `float_swap`, `double`, `double_swap`, `int64`, `int64_swap`, "
    "`uint64`, `uint64_swap`, `string`";
// Typed value names are capitalised, unlike the lowercase area, format and simulation names. The
// rows with "bool" and "u16" depend on that case sensitivity.
const std::string kKindNames =
    "one of `Bool`, `I16`, `U16`, `I32`, `U32`, `F32`, `I64`, `U64`, `F64`, `String`";

// One table row: the whole input text and either the exact user-facing error text or "OK" when the
// project reads.
struct Case {
  std::string text;
  std::string expected;
};

TEST(ProjectFromValue, ErrorTable) {
  // Rows are grouped by record. Array forms read fields by position. Trailing fields that have
  // defaults may be left out, for example [2, "n"] reads with the default tick interval. Missing
  // required positions report the record's full field count, and an extra position reports "fewer
  // elements in array". Variant arrays put the tag first and count the rest, so ["tcp", 502, 1]
  // reports length 2. Positioned messages count lines from 1, with column 0 at the start of a
  // line.
  const Case cases[] = {
      // Syntax errors carry their position once.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[\n2\n", "EOF while parsing a list at line 3 column 0"},
      {"[\n2,\n", "EOF while parsing a value at line 3 column 0"},
      // The project record.
      {"null", "invalid type: null, expected struct QueltaProject"},
      {R"("x")", R"(invalid type: string "x", expected struct QueltaProject)"},
      {"{}", "missing field `format_version`"},
      {R"({"name": "n"})", "missing field `format_version`"},
      {R"({"format_version": 2})", "missing field `name`"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"format_version": 1.0, "name": "n"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"format_version": 4294967296, "name": "n"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"format_version": 2, "name": "n", "tick_interval_ms": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"format_version": 2, "name": "n", "tick_interval_ms": null})",
       "invalid type: null, expected u64"},
      {R"({"format_version": 2, "name": "n", "devices": null})",
       "invalid type: null, expected a sequence"},
      {R"({"format_version": 2, "name": "n", "devices": {}})",
       "invalid type: map, expected a sequence"},
      {"[]", "invalid length 0, expected struct QueltaProject with 4 elements"},
      {"[2]", "invalid length 1, expected struct QueltaProject with 4 elements"},
      {R"([2, "n"])", "OK"},
      {R"([2, "n", 5])", "OK"},
      {R"([2, "n", 100, [], 5])", "invalid length 5, expected fewer elements in array"},
      {R"([2, "n", 100, 5])", "invalid type: integer `5`, expected a sequence"},
      // The device record, object and array forms.
      {device_text("5"), "invalid type: integer `5`, expected struct SimulationDevice"},
      {device_text("{}"), "missing field `id`"},
      {device_text(R"({"id": "d"})"), "missing field `name`"},
      {device_text(R"({"id": "d", "name": "n"})"), "missing field `connection`"},
      {device_text(R"({"id": "d", "name": "n", "connection": ["tcp", 1]})"),
       "missing field `unit`"},
      {device_text(R"({"id": "d", "name": "n", "connection": ["tcp", 1], "unit": ["any"]})"),
       "missing field `registers`"},
      {device_text(R"(["d", "n", ["tcp", 502], ["any"], "full"])"), "OK"},
      {device_text(R"(["d", "n", ["tcp", 502], ["any"], "full", [], [], null])"), "OK"},
      {device_text(R"(["d", "n", ["tcp", 502], ["any"]])"),
       "invalid length 4, expected struct SimulationDevice with 8 elements"},
      {device_text(R"(["d"])"),
       "invalid length 1, expected struct SimulationDevice with 8 elements"},
      {device_text(R"(["d", "n", ["tcp", 502], ["any"], "full", [], [], null, 1])"),
       "invalid length 9, expected fewer elements in array"},
      {device_text(R"([5, "n", ["tcp", 502], ["any"], "full"])"),
       "invalid type: integer `5`, expected a string"},
      // Members are read in byte order of their keys: "connection" before "id".
      {device_with(R"(, "id": 5, "connection": 5)"),
       "invalid type: integer `5`, expected internally tagged enum SlaveConnection"},
      {device_with(R"(, "name": null)"), "invalid type: null, expected a string"},
      // Connections.
      {connection(R"("tcp")"),
       R"(invalid type: string "tcp", expected internally tagged enum SlaveConnection)"},
      {connection(R"({"port": 502})"), "missing field `type`"},
      {connection("[]"), "missing field `type`"},
      {connection(R"({"type": "udp"})"), "unknown variant `udp`, expected `tcp` or `serial`"},
      {connection(R"({"type": 5})"), "invalid type: integer `5`, expected variant identifier"},
      {connection(R"({"port": 502, "type": "tcp"})"), "OK"},
      {connection(R"({"type": "tcp"})"), "missing field `port`"},
      {connection(R"({"type": "tcp", "port": 70000})"),
       "invalid value: integer `70000`, expected u16"},
      {connection(R"({"type": "tcp", "port": -1})"), "invalid value: integer `-1`, expected u16"},
      {connection(R"({"type": "tcp", "port": 502.0})"),
       "invalid type: floating point `502.0`, expected u16"},
      {connection(R"({"type": "tcp", "port": "502"})"),
       R"(invalid type: string "502", expected u16)"},
      {connection(R"(["tcp"])"),
       "invalid length 0, expected struct variant SlaveConnection::Tcp with 1 element"},
      {connection(R"(["tcp", 502, 1])"), "invalid length 2, expected 1 element in sequence"},
      {connection(R"({"type": "serial"})"), "missing field `uri`"},
      {connection(R"({"baud_rate": 1, "type": "serial", "mode": "rtu"})"), "missing field `uri`"},
      {connection(R"({"type": "serial", "uri": "u"})"), "missing field `mode`"},
      {connection(R"({"type": "serial", "uri": "u", "mode": "rtu"})"), "missing field `baud_rate`"},
      {connection(R"({"type": "serial", "uri": "u", "mode": "RTU", "baud_rate": 1})"),
       "unknown variant `RTU`, expected `rtu` or `ascii`"},
      {connection(R"({"type": "serial", "uri": "u", "mode": {"rtu": 1}, "baud_rate": 1})"),
       "invalid type: integer `1`, expected unit"},
      {connection(R"({"type": "serial", "uri": "u", "mode": {"rtu": {}}, "baud_rate": 1})"), "OK"},
      {connection(R"({"type": "serial", "uri": "u", "mode": "ascii", "baud_rate": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {connection(R"(["serial", "u", "rtu"])"),
       "invalid length 2, expected struct variant SlaveConnection::Serial with 3 elements"},
      {connection(R"(["serial", "u", "rtu", 9600, 1])"),
       "invalid length 4, expected 3 elements in sequence"},
      // Unit modes.
      {unit(R"("any")"), R"(invalid type: string "any", expected internally tagged enum UnitMode)"},
      {unit(R"({"mode": "all"})"), "unknown variant `all`, expected `any` or `fixed`"},
      {unit(R"({"mode": "fixed"})"), "missing field `unit_id`"},
      {unit(R"({"unit_id": 256, "mode": "fixed"})"), "invalid value: integer `256`, expected u8"},
      {unit(R"({"mode": "any", "unit_id": "x"})"), "OK"},
      {unit(R"(["any", 1])"), "invalid length 1, expected 0 elements in sequence"},
      {unit(R"(["fixed"])"),
       "invalid length 0, expected struct variant UnitMode::Fixed with 1 element"},
      // Name choices.
      {registers(R"("Full")"), "unknown variant `Full`, expected `full` or `custom`"},
      {registers(R"({"full": 1})"), "invalid type: integer `1`, expected unit"},
      {registers(R"({"full": {}})"), "invalid type: map, expected unit"},
      {registers(R"({"full": null, "custom": null})"),
       "invalid value: map, expected map with a single key"},
      {registers("{}"), "invalid value: map, expected map with a single key"},
      {registers("5"), "invalid type: integer `5`, expected string or map"},
      {registers(R"(["full"])"), "invalid type: sequence, expected string or map"},
      // Windows.
      {windows("null"), "invalid type: null, expected a sequence"},
      {windows("[5]"), "invalid type: integer `5`, expected struct WindowDef"},
      {windows("[{}]"), "missing field `id`"},
      {windows(R"([{"id": "w"}])"), "missing field `area`"},
      {windows(R"([{"id": "w", "area": "coils"}])"), "missing field `address`"},
      {windows(R"([{"id": "w", "area": "coils", "address": 0}])"), "missing field `quantity`"},
      {windows(R"([{"id": 5, "area": "coils", "address": 0, "quantity": 1}])"),
       "invalid type: integer `5`, expected a string"},
      {windows(R"([{"id": "w", "area": "Coils", "address": 0, "quantity": 1}])"),
       "unknown variant `Coils`, expected one of `coils`, `discrete_inputs`, `holding_registers`, "
       "`input_registers`"},
      {windows(R"([{"id": "w", "area": "coils", "address": 0, "quantity": 1, "unit_id": -1}])"),
       "invalid value: integer `-1`, expected u8"},
      {windows(R"([{"id": "w", "area": "coils", "address": 0, "quantity": 65536}])"),
       "invalid value: integer `65536`, expected u16"},
      {windows(R"([["w", "coils"]])"),
       "invalid length 3, expected struct WindowDef with 5 elements"},
      {windows(R"([["w", "coils", null, 0]])"),
       "invalid length 4, expected struct WindowDef with 5 elements"},
      {windows(R"([["w", "coils", null, 0, 1, 2]])"),
       "invalid length 6, expected fewer elements in array"},
      {windows(R"([["w", "coils", 7, 0, 1]])"), "OK"},
      // Points.
      {points("null"), "invalid type: null, expected a sequence"},
      {point("5"), "invalid type: integer `5`, expected struct PointSimulation"},
      {point("{}"), "missing field `area`"},
      {point(R"({"area": "coils"})"), "missing field `address`"},
      {point(R"({"area": "coils", "address": 1})"), "missing field `sim`"},
      {point(R"({"area": "coils", "address": 65536})"),
       "invalid value: integer `65536`, expected u16"},
      {point(R"({"area": "coils", "address": 1.5})"),
       "invalid type: floating point `1.5`, expected u16"},
      {point("[]"), "invalid length 0, expected struct PointSimulation with 4 elements"},
      {point(R"(["coils"])"), "invalid length 1, expected struct PointSimulation with 4 elements"},
      {point(R"(["coils", 5])"),
       "invalid length 3, expected struct PointSimulation with 4 elements"},
      {point(R"(["coils", 5, null])"),
       "invalid length 3, expected struct PointSimulation with 4 elements"},
      {point(R"(["coils", 5, "Long"])"), "unknown variant `Long`, expected " + kFormatNames},
      {point(R"(["coils", 5, null, {"kind": "constant", "value": {"Bool": true}}])"), "OK"},
      {point(R"(["coils", 5, null, ["constant", {"Bool": true}], 1])"),
       "invalid length 5, expected fewer elements in array"},
      {point(R"({"area": "coils", "address": 1, "format": "Long", "sim": 5})"),
       "unknown variant `Long`, expected " + kFormatNames},
      {point(R"({"area": "coils", "address": 1, "format": {"long": 1}, "sim": 5})"),
       "invalid type: integer `1`, expected unit"},
      {point(R"({"area": "coils", "address": 1, "format": 5, "sim": 5})"),
       "invalid type: integer `5`, expected string or map"},
      {point(
           R"({"area": "coils", "address": 1, "format": {"long": null}, "sim": ["constant", {"Bool": true}]})"),
       "OK"},
      // Simulations.
      {sim(R"("sine")"),
       R"(invalid type: string "sine", expected internally tagged enum Simulation)"},
      {sim("null"), "invalid type: null, expected internally tagged enum Simulation"},
      {sim("{}"), "missing field `kind`"},
      {sim("[]"), "missing field `kind`"},
      {sim(R"({"kind": "square"})"),
       "unknown variant `square`, expected one of `constant`, `sine`, `ramp`, `pulse`, `random`, "
       "`random_walk`"},
      {sim(R"({"kind": ["sine"]})"), "invalid type: sequence, expected variant identifier"},
      {sim(R"(["sine", 1000, 2.5, 0])"), "OK"},
      {sim(R"(["sine", 1000, 2.5, 0, 7])"), "invalid length 4, expected 3 elements in sequence"},
      {sim(R"(["sine", 1000])"),
       "invalid length 1, expected struct variant Simulation::Sine with 3 elements"},
      {sim(R"(["constant"])"),
       "invalid length 0, expected struct variant Simulation::Constant with 1 element"},
      {sim(R"(["constant", {"U16": 1}, 2])"), "invalid length 2, expected 1 element in sequence"},
      {sim(R"(["ramp", 0, 1, 1])"),
       "invalid length 3, expected struct variant Simulation::Ramp with 4 elements"},
      {sim(R"(["pulse", {"Bool": true}])"),
       "invalid length 1, expected struct variant Simulation::Pulse with 4 elements"},
      {sim(R"(["random", 1])"),
       "invalid length 1, expected struct variant Simulation::Random with 3 elements"},
      {sim(R"(["random_walk", 1, 2, 3])"),
       "invalid length 3, expected struct variant Simulation::RandomWalk with 4 elements"},
      {sim(R"({"period_ms": 1, "kind": "sine"})"), "missing field `amplitude`"},
      {sim(R"({"kind": "sine", "period_ms": -1, "amplitude": 1, "offset": 0})"),
       "invalid value: integer `-1`, expected u64"},
      {sim(R"({"kind": "sine", "period_ms": 1, "amplitude": "1", "offset": 0})"),
       R"(invalid type: string "1", expected f64)"},
      {sim(R"({"kind": "ramp", "min": 0, "max": 1, "step": 1.0, "period_ms": 1})"),
       "invalid type: floating point `1.0`, expected i64"},
      {sim(R"({"kind": "ramp", "min": 9223372036854775808, "max": 1, "step": 1, "period_ms": 1})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {sim(R"({"kind": "ramp", "min": -9223372036854775808, "max": 1, "step": 1})"),
       "missing field `period_ms`"},
      {sim(R"({"kind": "pulse", "on": {"Bool": true}, "off": {"Bool": false}, "period_ms": 1})"),
       "missing field `duty`"},
      {sim(R"({"kind": "pulse", "off": 5, "on": 6})"),
       "invalid type: integer `5`, expected string or map"},
      {sim(R"({"kind": "random", "seed": 1, "min": 0})"), "missing field `max`"},
      {sim(R"({"kind": "random_walk", "seed": -1, "min": 0, "max": 1, "max_step": 1})"),
       "invalid value: integer `-1`, expected u64"},
      {sim(R"({"kind": "random_walk", "seed": 1, "min": 0, "max": 1})"),
       "missing field `max_step`"},
      // Typed values.
      {value(R"({"U16": 70000})"), "invalid value: integer `70000`, expected u16"},
      {value(R"({"I16": -32768})"), "OK"},
      {value(R"({"I16": -32769})"), "invalid value: integer `-32769`, expected i16"},
      {value(R"({"I16": 1.5})"), "invalid type: floating point `1.5`, expected i16"},
      {value(R"({"I32": 2147483648})"), "invalid value: integer `2147483648`, expected i32"},
      {value(R"({"U32": 4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {value(R"({"I64": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {value(R"({"U64": -1})"), "invalid value: integer `-1`, expected u64"},
      {value(R"({"U64": 1e3})"), "invalid type: floating point `1000.0`, expected u64"},
      {value(R"({"U16": 5, "I16": 5})"), "invalid value: map, expected map with a single key"},
      {value("{}"), "invalid value: map, expected map with a single key"},
      {value(R"("Bool")"), "invalid type: unit variant, expected newtype variant"},
      {value(R"("bool")"), "unknown variant `bool`, expected " + kKindNames},
      {value(R"({"u16": 5})"), "unknown variant `u16`, expected " + kKindNames},
      {value("5"), "invalid type: integer `5`, expected string or map"},
      {value(R"({"Bool": 1})"), "invalid type: integer `1`, expected a boolean"},
      {value(R"({"String": 5})"), "invalid type: integer `5`, expected a string"},
      {value(R"({"String": ""})"), "OK"},
      {value(R"({"F64": "1"})"), R"(invalid type: string "1", expected f64)"},
      {value(R"({"F32": null})"), "invalid type: null, expected f32"},
      {value(R"({"F32": 3.4028234663852886e38})"), "OK"},
      // Beyond the float range it would become an infinity, be written as
      // null and make the saved project unreadable: refused when read.
      {value(R"({"F32": 1e39})"), "invalid value: floating point `1e+39`, expected f32"},
      {value(R"({"F32": -1e39})"), "invalid value: floating point `-1e+39`, expected f32"},
      {value(R"({"F64": 1e39})"), "OK"},
      // Strings are described with their escapes.
      {value(R"({"U16": "a\"b\\\n\t\r\u0000\u001b\u00e9"})"),
       "invalid type: string \"a\\\"b\\\\\\n\\t\\r\\0\\u{1b}\xC3\xA9\", expected u16"},
      // Fault profiles.
      {fault("5"), "invalid type: integer `5`, expected struct FaultProfile"},
      {fault("{}"), "OK"},
      {fault("[]"), "OK"},
      {fault("[null, 0.5, [], 0.1, 1]"), "invalid length 5, expected fewer elements in array"},
      {fault(R"({"drop_rate": "0.5"})"), R"(invalid type: string "0.5", expected f64)"},
      {fault(R"({"bit_flip_rate": null})"), "invalid type: null, expected f64"},
      {delay(R"({"max_ms": 1, "kind": "uniform", "min_ms": 5})"), "OK"},
      {delay(R"({"kind": "uniform", "min_ms": 5})"), "missing field `max_ms`"},
      {delay(R"({"kind": "uniform"})"), "missing field `min_ms`"},
      {delay(R"({"kind": "fixed"})"), "missing field `millis`"},
      {delay(R"({"kind": "random"})"), "unknown variant `random`, expected `fixed` or `uniform`"},
      {delay(R"({"millis": 5})"), "missing field `kind`"},
      {delay("5"), "invalid type: integer `5`, expected internally tagged enum DelaySpec"},
      {delay(R"(["fixed"])"),
       "invalid length 0, expected struct variant DelaySpec::Fixed with 1 element"},
      {delay(R"(["uniform", 1])"),
       "invalid length 1, expected struct variant DelaySpec::Uniform with 2 elements"},
      {delay(R"(["fixed", 1, 2])"), "invalid length 2, expected 1 element in sequence"},
      {delay(R"({"kind": "fixed", "millis": 1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {overrides("null"), "invalid type: null, expected a sequence"},
      {overrides("[5]"), "invalid type: integer `5`, expected struct ExceptionOverride"},
      {overrides(R"([{"function_code": 3, "code": 256}])"),
       "invalid value: integer `256`, expected u8"},
      {overrides(R"([{"code": 2}])"), "missing field `function_code`"},
      {overrides(R"([{"function_code": 3}])"), "missing field `code`"},
      {overrides("[[3]]"), "invalid length 1, expected struct ExceptionOverride with 2 elements"},
      {overrides("[[3, 2, 1]]"), "invalid length 3, expected fewer elements in array"},
      {overrides("[[3, 2]]"), "OK"},
  };
  // Each row runs independently. The input is streamed on failure because the messages alone
  // repeat across rows.
  for (const auto& c : cases) EXPECT_EQ(read_result(c.text), c.expected) << c.text;
}

// Both texts use every alternative syntax for the same content. The object form shuffles key
// order, puts tags after fields, writes names as plain strings and adds an unused "port" key to a
// serial connection. The array form uses positional records, one-key objects with null for name
// choices, and explicit floats such as 1.0.
TEST(ProjectFromValue, ReadsFormsIntoTheSameRecords) {
  // Object and array forms, tags anywhere, defaults and name choices as
  // one-key objects all read into the same record.
  const QueltaProject a = read_ok(R"({"name": "p", "format_version": 2, "devices": [{
      "id": "d", "name": "n", "registers": "custom",
      "connection": {"baud_rate": 9600, "mode": "ascii", "port": 502, "uri": "serial:///dev/ttyS0", "type": "serial"},
      "unit": {"unit_id": 7, "mode": "fixed"},
      "windows": [{"quantity": 2, "address": 1, "area": "input_registers", "id": "w"}],
      "simulations": [{"sim": {"value": {"F32": 1}, "kind": "constant"}, "address": 3, "area": "holding_registers", "format": "float_swap"},
                      {"area": "coils", "address": 0, "format": null, "sim": {"kind": "pulse", "on": {"Bool": true}, "off": {"Bool": false}, "period_ms": 10, "duty": 1}}],
      "fault": {"exception_overrides": [{"code": 2, "function_code": 3}], "delay": {"min_ms": 1, "kind": "uniform", "max_ms": 2}, "drop_rate": 1}
  }]})");
  // Positional order for the project is format_version, name, tick_interval_ms, devices. The fault
  // array gives only delay, drop_rate and exception_overrides, so bit_flip_rate falls back to its
  // default.
  const QueltaProject b =
      read_ok(R"([2, "p", 100, [["d", "n", ["serial", "serial:///dev/ttyS0", {"ascii": null}, 9600],
      ["fixed", 7], {"custom": null}, [["w", {"input_registers": null}, null, 1, 2]],
      [["holding_registers", 3, {"float_swap": null}, ["constant", {"F32": 1.0}]],
       ["coils", 0, null, ["pulse", {"Bool": true}, {"Bool": false}, 10, 1.0]]],
      [["uniform", 1, 2], 1.0, [[3, 2]]]]]])");
  // Comparing a with b alone would pass even if both read the same thing wrongly. The hand-built
  // record that follows checks what they read.
  EXPECT_EQ(a, b);

  // Built field by field so the expectation does not go through the reader under test.
  QueltaProject expected;
  expected.format_version = 2;
  expected.name = "p";
  SimulationDevice d;
  d.id = "d";
  d.name = "n";
  // The serial record has no port field, so the "port": 502 in the object form was ignored rather
  // than rejected.
  d.connection = {SlaveConnection::Serial{"serial:///dev/ttyS0", SerialMode::Ascii, 9600}};
  d.unit = {UnitMode::Fixed{7}};
  d.registers = RegisterMode::Custom;
  // A window without unit_id reads as nullopt. The array form spells this as an explicit null in
  // the third position.
  d.windows = {{"w", DataArea::InputRegisters, std::nullopt, 1, 2}};
  // The integer 1 given for F32 reads as 1.0f. The null format reads as nullopt, not as a default
  // format.
  d.simulations = {
      {DataArea::HoldingRegisters, 3, PointFormat::FloatSwap, {Simulation::Constant{1.0f}}},
      {DataArea::Coils, 0, std::nullopt, {Simulation::Pulse{true, false, 10, 1.0}}},
  };
  // Order is delay, drop_rate, exception_overrides, bit_flip_rate. The 0.0 is the default taken
  // because neither input set it.
  d.fault = FaultProfile{DelaySpec{DelaySpec::Uniform{1, 2}}, 1.0, {{3, 2}}, 0.0};
  expected.devices = {d};
  EXPECT_EQ(a, expected);
}

// Covers the values a reader fills in when the text leaves members out or sets them to null where
// null is allowed.
TEST(ProjectFromValue, DefaultsAndAbsentValues) {
  // unit_id is ignored under mode any, and a fault of null means no fault profile at all, unlike
  // an empty fault object.
  const QueltaProject p =
      read_ok(device_with(R"(, "unit": {"mode": "any", "unit_id": 5}, "fault": null)"));
  // The project-level default tick interval, also written out by the minimal-project test.
  EXPECT_EQ(p.tick_interval_ms, 100u);
  ASSERT_EQ(p.devices.size(), 1u);
  // The unit_id 5 left no trace: the mode any record holds no unit id.
  EXPECT_EQ(p.devices[0].unit, UnitMode{UnitMode::Any{}});
  EXPECT_TRUE(p.devices[0].windows.empty());
  EXPECT_TRUE(p.devices[0].simulations.empty());
  EXPECT_FALSE(p.devices[0].fault.has_value());

  // An empty fault object yields a present profile with every field at its default.
  const QueltaProject f = read_ok(fault("{}"));
  EXPECT_EQ(f.devices[0].fault, FaultProfile{});

  // Unknown keys are ignored at every level; a repeated key keeps its last value.
  const QueltaProject k = read_ok(
      R"({"format_version": 2, "name": "a", "name": "b", "extra": [1, {"x": null}], "tick_interval_ms": 7})");
  // With "name" given twice, the second value wins. This is the same rule the builders above rely
  // on.
  EXPECT_EQ(k.name, "b");
  // Unknown keys, including one whose value is nested, do not stop the members after them from
  // being read.
  EXPECT_EQ(k.tick_interval_ms, 7u);
}

// Records a writer failure as a non-fatal expectation and returns an empty string, so the text
// comparisons that follow fail visibly instead of crashing.
std::string write(const QueltaProject& p) {
  auto text = project_to_pretty_json(p);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

// The demo project's text is kept once, for this test and the application's.
TEST(ProjectToPrettyJson, DemoProjectText) {
  // TARVO_SOURCE_DIR is joined to the path by literal concatenation, so it must expand to a string
  // literal. Binary mode keeps line endings byte-exact for the comparison.
  std::ifstream file(TARVO_SOURCE_DIR
                     "/libs/tooling/modbus/tarvo-quelta-project/tests/data/demo_project.json",
                     std::ios::binary);
  // A missing data file stops the test here instead of comparing against an empty string.
  ASSERT_TRUE(file);
  // Reads the whole file through stream iterators. The extra parentheses around the first argument
  // stop it from being parsed as a function declaration.
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  // An exact byte comparison: indentation, key order, number forms and the final byte must all
  // match the stored file.
  EXPECT_EQ(write(demo_project()), expected);
  EXPECT_NE(expected.find("Modbus \xE7\xBD\x91\xE5\x85\xB3"), std::string::npos);  // raw UTF-8
}

TEST(ProjectToPrettyJson, MinimalProjectAndEmptyLists) {
  // A minimal project is written with two-space indentation and keys in declaration order. The
  // default tick interval appears explicitly, and an empty device list is written inline as [].
  EXPECT_EQ(write(read_ok(R"({"format_version": 2, "name": "p"})")),
            "{\n  \"format_version\": 2,\n  \"name\": \"p\",\n  \"tick_interval_ms\": 100,\n  "
            "\"devices\": []\n}");
  // A device with an empty fault object is used so the written fault block shows every default
  // member.
  const std::string device = write(read_ok(device_with(R"(, "fault": {})")));
  // Empty windows and simulations lists are still written, each on its own line at the device's
  // six-space indent.
  EXPECT_NE(device.find("\n      \"windows\": [],\n      \"simulations\": [],\n"),
            std::string::npos)
      << device;
  // An absent delay is written as null, not omitted. Zero rates are written with ".0" so they read
  // back as floats. Fault members keep declaration order rather than alphabetical order.
  EXPECT_NE(
      device.find("\"fault\": {\n        \"delay\": null,\n        \"drop_rate\": 0.0,\n"
                  "        \"exception_overrides\": [],\n        \"bit_flip_rate\": 0.0\n      }"),
      std::string::npos)
      << device;
}

TEST(ProjectToPrettyJson, RefusesAnInvalidProjectUnchanged) {
  QueltaProject p = demo_project();
  // A zero period is one value validate_project rejects. This relies on the demo project's first
  // device having at least one simulation.
  p.devices[0].simulations[0].sim = Simulation{Simulation::Sine{0, 1.0, 0.0}};
  // Writing validates first. An invalid project yields an error, not text.
  const auto r = project_to_pretty_json(p);
  ASSERT_FALSE(r.has_value());
  // The writer returns validate_project's own error unchanged, so the message shown on save
  // matches the one shown by validation.
  EXPECT_EQ(r.error(), validate_project(p).error());
  // Validation errors are prefixed with "invalid project: " and name the device by id before the
  // simulation-level reason.
  EXPECT_EQ(r.error().text(),
            "invalid project: device 'dev-1': invalid simulation: period must be non-zero");
}

// The written value of one typed point value, as its line in the file.
std::string written_value(PointValue v) {
  // Replaces the demo device's simulations with one constant point, so the written file has
  // exactly one "value" block to find.
  QueltaProject p = demo_project();
  p.devices[0].simulations = {
      {DataArea::HoldingRegisters, 0, PointFormat::Unsigned, {Simulation::Constant{std::move(v)}}}};
  const std::string text = write(p);
  // Locates the constant's value object. The searched literal is 11 characters long, which is why
  // the next step starts at open + 11.
  const auto open = text.find("\"value\": {\n");
  // From the first character after that line, finds the opening quote of the kind key, for example
  // "U16", then the ": " after it. Adding 2 skips those two characters, leaving start at the
  // value's first character.
  const auto start = text.find(": ", text.find('"', open + 11)) + 2;
  // The value runs to the end of its line. This works because a typed value object holds one key
  // on one line.
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ProjectToPrettyJson, NumberAndStringTable) {
  // A typed value paired with the exact text the writer must produce for it.
  struct Row {
    PointValue value;
    std::string text;
  };
  // Integers keep full range, including u64 max and i64 min. Floats always show a fraction or an
  // exponent, and -0.0 keeps its sign. Non-finite values are written as null. Switching to
  // exponent form depends on the type: f32 1e13 and 1e-7 use an exponent while 1e12 and 0.000001
  // do not, and f64 1e16 and 0.000001 use an exponent while 1e15 and 0.00001 do not. Strings
  // escape quotes, backslashes and control characters, but not '/' or non-ASCII bytes.
  const Row rows[] = {
      {true, "true"},
      {std::int16_t{-32768}, "-32768"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int64_t{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {1e13f, "1e+13"},
      {1e12f, "1000000000000.0"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::infinity(), "null"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.1, "0.1"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::string("bell\x07 a/b \"q\" \\ \n\t"), "\"bell\\u0007 a/b \\\"q\\\" \\\\ \\n\\t\""},
      {std::string("\xE7\xBD\x91\xE5\x85\xB3"), "\"\xE7\xBD\x91\xE5\x85\xB3\""},
      {std::string(), "\"\""},
  };
  // The failure message names the value's kind, because several rows hold equal-looking numbers of
  // different types.
  for (const auto& r : rows) {
    EXPECT_EQ(written_value(r.value), r.text) << point_value_kind_name(point_value_kind(r.value));
  }
}

TEST(ProjectToPrettyJson, NonFiniteFloatCannotBeReadBack) {
  // Builds on the demo project, whose first point is read as a sine here. std::get throws if that
  // simulation is any other kind.
  QueltaProject p = demo_project();
  // An infinite f64 amplitude passes the write, which the write helper expects to succeed.
  std::get<Simulation::Sine>(p.devices[0].simulations[0].sim.value).amplitude =
      std::numeric_limits<double>::infinity();
  const std::string text = write(p);
  // The writer turns the infinity into null, as in the number table.
  EXPECT_NE(text.find("\"amplitude\": null"), std::string::npos);
  // Reading that text back fails because null is not accepted where an f64 is expected. The F32
  // range check in the error table refuses such values at read time instead.
  EXPECT_EQ(read_result(text), "invalid type: null, expected f64");
}

// Extends the demo project with edge values: the largest tick interval, a window at unit 255, a
// name with quotes, a tab, a backslash and non-ASCII bytes, and a second serial device whose
// points cover every typed value, the extremes of each integer type and the largest f32. Both the
// round-trip test and the fixed-delay check use it.
QueltaProject rich_project() {
  QueltaProject p = demo_project();
  p.name = "Rich \"project\"\t\\ \xE2\x80\x83";
  p.tick_interval_ms = 18446744073709551615u;
  SimulationDevice& d0 = p.devices[0];
  // The only fixed delay written by these tests. The key-order test checks its text. The rates
  // 0.125 and 1e-7 are chosen to need no rounding and an exponent, respectively.
  d0.fault = FaultProfile{DelaySpec{DelaySpec::Fixed{250}}, 0.125, {{3, 2}, {43, 11}}, 1e-7};
  d0.windows.push_back({"w-unit", DataArea::Coils, std::uint8_t{255}, 9999, 1});

  SimulationDevice s;
  // Ids and names carry multibyte UTF-8 and a control character, so both escaping and raw output
  // are exercised on the way out and back.
  s.id = "serial \xF0\x9F\x98\x80";
  s.name = "line\x01";
  s.connection = {SlaveConnection::Serial{"serial:///dev/ttyUSB0?baud=19200&parity=E",
                                          SerialMode::Ascii, 19200}};
  s.unit = {UnitMode::Fixed{247}};
  s.registers = RegisterMode::Custom;
  // A uniform delay from 0 to u64 max must survive the round trip without clamping or conversion
  // through a float.
  s.fault = FaultProfile{DelaySpec{DelaySpec::Uniform{0, 18446744073709551615u}}, 1.0, {}, 0.0};
  // One value of each typed kind, ten in all, each at or near its type's limit.
  const PointValue values[] = {true,
                               std::int16_t{-1},
                               std::uint16_t{65535},
                               std::int32_t{-2147483647 - 1},
                               std::uint32_t{4294967295u},
                               3.4028234663852886e38f,
                               std::int64_t{-5},
                               std::uint64_t{1} << 63,
                               -1.7976931348623157e308,
                               std::string("text\xC2\xA0")};
  std::uint16_t address = 0;
  // Addresses go 0, 4, ..., 36. address % 16 cycles through 0, 4, 8 and 12, so the cast picks
  // enumerators with those underlying values, spreading the points over several formats.
  for (const auto& v : values) {
    s.simulations.push_back({DataArea::HoldingRegisters,
                             address,
                             static_cast<PointFormat>(address % 16),
                             {Simulation::Constant{v}}});
    address += 4;
  }
  // A pulse whose on value is a string and whose off value is the tiny double 1.5e-300, so mixed
  // value kinds and a denormal-range number round-trip.
  s.simulations.push_back({DataArea::InputRegisters,
                           100,
                           PointFormat::String,
                           {Simulation::Pulse{std::string("on"), 1.5e-300, 1, 0.5}}});
  // Address 65535 is the largest u16. The random range spans the whole i64 range with the largest
  // seed.
  s.simulations.push_back(
      {DataArea::DiscreteInputs,
       65535,
       std::nullopt,
       {Simulation::Random{18446744073709551615u, -9223372036854775807 - 1, 9223372036854775807}}});
  s.simulations.push_back(
      {DataArea::Coils, 3, std::nullopt, {Simulation::RandomWalk{0, -10, 10, 3}}});
  // The sine has the smallest nonzero period, a huge amplitude and a negative offset with an
  // exponent.
  s.simulations.push_back(
      {DataArea::InputRegisters, 200, PointFormat::Double, {Simulation::Sine{1, 1e300, -2.5e-5}}});
  p.devices.push_back(s);
  return p;
}

TEST(ProjectToPrettyJson, RoundTripOfARichProject) {
  // The fixture must pass validation, or the writer would refuse it and the round trip below would
  // test nothing.
  const QueltaProject p = rich_project();
  ASSERT_TRUE(validate_project(p).has_value()) << validate_project(p).error().text();
  const std::string first = write(p);
  // Text goes through the same parse and convert path as a file load.
  auto tree = parse_json_value(first);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  auto back = project_from_value(*tree);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Every field survives the write and read unchanged, which depends on exact integer parsing and
  // shortest round-trippable float text.
  EXPECT_EQ(*back, p);
  // Writing the reread project reproduces the first text byte for byte, so saving an unchanged
  // project leaves the file unchanged.
  EXPECT_EQ(write(*back), first);
}

// Every record with a value of its own in each field of one type: a key
// paired with the wrong member reads or writes a wrong value here, where a
// round trip alone would agree with itself.
TEST(ProjectToPrettyJson, EveryKeyFillsItsOwnField) {
  // The text is written exactly as the writer would emit it. Every number is distinct within its
  // type, and points without a format have no "format" key, showing that an absent format is
  // omitted where an absent delay is written as null.
  const std::string text = R"({
  "format_version": 2,
  "name": "p",
  "tick_interval_ms": 250,
  "devices": [
    {
      "id": "dev-a",
      "name": "Device A",
      "connection": {
        "type": "serial",
        "uri": "serial:///dev/ttyS1",
        "mode": "ascii",
        "baud_rate": 19200
      },
      "unit": {
        "mode": "fixed",
        "unit_id": 7
      },
      "registers": "custom",
      "windows": [
        {
          "id": "w",
          "area": "input_registers",
          "unit_id": 3,
          "address": 10,
          "quantity": 20
        }
      ],
      "simulations": [
        {
          "area": "holding_registers",
          "address": 100,
          "format": "float_swap",
          "sim": {
            "kind": "sine",
            "period_ms": 1000,
            "amplitude": 2.5,
            "offset": -1.25
          }
        },
        {
          "area": "input_registers",
          "address": 200,
          "sim": {
            "kind": "ramp",
            "min": -5,
            "max": 50,
            "step": 3,
            "period_ms": 4000
          }
        },
        {
          "area": "coils",
          "address": 300,
          "sim": {
            "kind": "pulse",
            "on": {
              "Bool": true
            },
            "off": {
              "Bool": false
            },
            "period_ms": 3000,
            "duty": 0.25
          }
        },
        {
          "area": "holding_registers",
          "address": 400,
          "format": "signed",
          "sim": {
            "kind": "random",
            "seed": 9,
            "min": -7,
            "max": 70
          }
        },
        {
          "area": "holding_registers",
          "address": 500,
          "sim": {
            "kind": "random_walk",
            "seed": 11,
            "min": -100,
            "max": 100,
            "max_step": 6
          }
        },
        {
          "area": "discrete_inputs",
          "address": 600,
          "sim": {
            "kind": "constant",
            "value": {
              "I32": -2
            }
          }
        }
      ],
      "fault": {
        "delay": {
          "kind": "uniform",
          "min_ms": 5,
          "max_ms": 15
        },
        "drop_rate": 0.125,
        "exception_overrides": [
          {
            "function_code": 3,
            "code": 2
          }
        ],
        "bit_flip_rate": 0.5
      }
    }
  ]
})";
  using S = Simulation;
  // Designated initializers name each field, so the expectation states which member each distinct
  // value belongs to, independent of positional order.
  SimulationDevice d{
      .id = "dev-a",
      .name = "Device A",
      .connection = {SlaveConnection::Serial{
          .uri = "serial:///dev/ttyS1", .mode = SerialMode::Ascii, .baud_rate = 19200}},
      .unit = {UnitMode::Fixed{.unit_id = 7}},
      .registers = RegisterMode::Custom,
      .windows = {{.id = "w",
                   .area = DataArea::InputRegisters,
                   .unit_id = 3,
                   .address = 10,
                   .quantity = 20}},
      .simulations = {},
      .fault = FaultProfile{.delay = DelaySpec{DelaySpec::Uniform{.min_ms = 5, .max_ms = 15}},
                            .drop_rate = 0.125,
                            .exception_overrides = {{.function_code = 3, .code = 2}},
                            .bit_flip_rate = 0.5}};
  // Appends one point to d, captured by reference. The expected project below must be built after
  // every call, because it copies d.
  const auto add = [&](DataArea area, std::uint16_t address, std::optional<PointFormat> format,
                       Simulation sim) {
    d.simulations.push_back(
        {.area = area, .address = address, .format = format, .sim = std::move(sim)});
  };
  add(DataArea::HoldingRegisters, 100, PointFormat::FloatSwap,
      {S::Sine{.period_ms = 1000, .amplitude = 2.5, .offset = -1.25}});
  add(DataArea::InputRegisters, 200, std::nullopt,
      {S::Ramp{.min = -5, .max = 50, .step = 3, .period_ms = 4000}});
  add(DataArea::Coils, 300, std::nullopt,
      {S::Pulse{.on = true, .off = false, .period_ms = 3000, .duty = 0.25}});
  add(DataArea::HoldingRegisters, 400, PointFormat::Signed,
      {S::Random{.seed = 9, .min = -7, .max = 70}});
  add(DataArea::HoldingRegisters, 500, std::nullopt,
      {S::RandomWalk{.seed = 11, .min = -100, .max = 100, .max_step = 6}});
  add(DataArea::DiscreteInputs, 600, std::nullopt, {S::Constant{.value = std::int32_t{-2}}});
  // tick_interval_ms is 250 rather than the default 100, so a reader that ignored the key would
  // fail.
  const QueltaProject expected{
      .format_version = 2, .name = "p", .tick_interval_ms = 250, .devices = {d}};

  // Reading checks the key-to-field mapping in one direction.
  EXPECT_EQ(read_ok(text), expected);
  // Writing must reproduce the text exactly, which checks the field-to-key mapping, key order,
  // indentation and number forms in the other direction.
  EXPECT_EQ(write(expected), text);

  // The one alternative that neither this text nor the demo project's has.
  const std::string fixed_delay = write(rich_project());
  // The fixed delay from rich_project's first device sits inside its fault block at eight spaces
  // of indentation and is followed by further fault members, hence the trailing comma.
  EXPECT_NE(fixed_delay.find("\"delay\": {\n          \"kind\": \"fixed\",\n"
                             "          \"millis\": 250\n        },"),
            std::string::npos)
      << fixed_delay;
}

TEST(ProjectError, TextsAndDebugForms) {
  // A JSON error with a nonzero line gets its position appended to the message.
  const ProjectError positioned = ProjectError::from_json(JsonError{"trailing characters", 1, 4});
  EXPECT_EQ(positioned.text(), "trailing characters at line 1 column 4");
  // A line of 0 means no position, and the message is shown alone. This is what read_result relies
  // on for conversion errors.
  const ProjectError bare = ProjectError::from_json(JsonError{"missing field `name`", 0, 0});
  EXPECT_EQ(bare.text(), "missing field `name`");
  // Errors made by invalid() are shown with the "invalid project: " prefix that the refusal test
  // also expects.
  const ProjectError invalid = ProjectError::invalid("tick interval must be non-zero");
  EXPECT_EQ(invalid.text(), "invalid project: tick interval must be non-zero");
  // The debug form names the variant and quotes the message, escaping it as a string literal,
  // unlike text().
  EXPECT_EQ(invalid.debug_string(), "Invalid(\"tick interval must be non-zero\")");
  // The debug form of a JSON error lists the message, line and column as named fields, even though
  // text() would show the same content as a positioned sentence.
  EXPECT_EQ(positioned.debug_string(),
            "Json(JsonError { message: \"trailing characters\", line: 1, column: 4 })");
}

TEST(FaultProfile, DebugForms) {
  // Positional order is delay, drop_rate, exception_overrides, bit_flip_rate, the same order the
  // debug text lists them.
  const FaultProfile p{DelaySpec{DelaySpec::Uniform{1, 2}}, 0.5, {{3, 2}}, 0.0};
  // The optional delay appears as Some(...) or None, floats keep ".0", and list elements are
  // printed as nested records.
  EXPECT_EQ(debug_string(p),
            "FaultProfile { delay: Some(Uniform { min_ms: 1, max_ms: 2 }), drop_rate: 0.5, "
            "exception_overrides: [ExceptionOverride { function_code: 3, code: 2 }], "
            "bit_flip_rate: 0.0 }");
  // A default profile prints every field, with no delay and zero rates, matching the written fault
  // block in the minimal-project test.
  EXPECT_EQ(
      debug_string(FaultProfile{}),
      "FaultProfile { delay: None, drop_rate: 0.0, exception_overrides: [], bit_flip_rate: 0.0 }");
  // A delay printed alone shows only its variant record, without the Some wrapper used when it
  // sits inside a profile.
  EXPECT_EQ(debug_string(DelaySpec{DelaySpec::Fixed{5}}), "Fixed { millis: 5 }");
}

}  // namespace
}  // namespace tarvo::quelta
