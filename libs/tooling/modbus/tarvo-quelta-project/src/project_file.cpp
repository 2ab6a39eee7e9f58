// The project file: one table for each record, naming its keys, the members
// they fill and how each value is read and written. project_from_value and
// serialize_project follow the same tables, so the order of the keys written,
// the array form and the missing-field checks are those of the tables below.

#include "tarvo/quelta/project_file.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>
#include <variant>

#include "tarvo/json/record.hpp"
#include "tarvo/quelta/checks.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;
namespace {

// ---- names -----------------------------------------------------------------

constexpr std::string_view kDataAreaNames[] = {"coils", "discrete_inputs", "holding_registers",
                                               "input_registers"};
// Unlike the area and serial-mode tables, this one has no assert tying its names to RegisterMode's
// values.
constexpr std::string_view kRegisterModeNames[] = {"full", "custom"};
constexpr std::string_view kSerialModeNames[] = {"rtu", "ascii"};

// Compares each area name with modbus::data_area_name of the enumerator at the same index, so
// reordering either list stops the build.
static_assert(
    [] {
      for (std::size_t i = 0; i < modbus::kDataAreaCount; ++i) {
        if (kDataAreaNames[i] != modbus::data_area_name(static_cast<DataArea>(i))) return false;
      }
      return true;
    }(),
    "the file names the areas as everything else does");
// NameChoice uses a name's index as the enumerator, so "rtu" must be index 0 and "ascii" index 1.
static_assert(std::size_t(SerialMode::Rtu) == 0 && std::size_t(SerialMode::Ascii) == 1,
              "the serial mode names stand at the modes' values");

constexpr codec::NameChoice<DataArea, kDataAreaNames> kArea{};
constexpr codec::NameChoice<RegisterMode, kRegisterModeNames> kRegisterMode{};
// Inside a serial connection the mode stands in a tagged union's content,
// where {"rtu": {}} reads like {"rtu": null}.
constexpr codec::NameChoice<SerialMode, kSerialModeNames, Nesting::TaggedContent> kSerialMode{};
// null is no format.
constexpr auto kFormat = codec::nullable(codec::NameChoice<PointFormat, kPointFormatNames>{});

// ---- typed values ----------------------------------------------------------

// A typed value is a one-key object, {"U16": 5}: the key names the kind
// (kPointValueKindNames, in the order of PointValue's alternatives), the
// value is read and written with the codec of the alternative's type.
constexpr std::tuple kPayloads{codec::boolean, codec::i16, codec::u16, codec::i32, codec::u32,
                               codec::f32,     codec::i64, codec::u64, codec::f64, codec::string};
using Payloads = decltype(kPayloads);
static_assert(
    []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<typename std::tuple_element_t<I, Payloads>::Value,
                             std::variant_alternative_t<I, PointValue>> &&
              ...);
    }(std::make_index_sequence<std::variant_size_v<PointValue>>{}),
    "one payload codec for each of PointValue's alternatives, in their order");

template <std::size_t I>
Result<PointValue, JsonError> read_payload(const JsonValue& v) {
  auto r = std::tuple_element_t<I, Payloads>::read(v);
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return PointValue{std::in_place_index<I>, std::move(*r)};
}

// std::get<I> requires that v holds alternative I; write_point_value makes sure of that by
// indexing with value.index().
template <std::size_t I>
void write_payload(JsonWriter& w, const PointValue& v) {
  std::tuple_element_t<I, Payloads>::write(w, std::get<I>(v));
}

// Expands to two arrays of function pointers, readers and writers, with one entry per alternative.
// Both are built at compile time and indexed by the alternative's position.
template <std::size_t... I>
constexpr auto payload_codecs(std::index_sequence<I...>) {
  return std::pair{std::array{&read_payload<I>...}, std::array{&write_payload<I>...}};
}
constexpr auto kPayloadCodecs =
    payload_codecs(std::make_index_sequence<std::variant_size_v<PointValue>>{});

// read_newtype_choice gives the index of the object's key within kPointValueKindNames, together
// with its payload. The reader at that index then reads the payload, so {"U16": 5} is read by the
// U16 position's codec.
Result<PointValue, JsonError> read_point_value(const JsonValue& v) {
  auto choice = read_newtype_choice(v, kPointValueKindNames);
  if (!choice) return tarvo::unexpected(std::move(choice.error()));
  return kPayloadCodecs.first[choice->variant](*choice->payload);
}

// Mirrors read_point_value. The key and the writer both come from value.index(), so what is
// written here reads back as the same alternative.
void write_point_value(JsonWriter& w, const PointValue& value) {
  w.begin_object();
  w.key(kPointValueKindNames[value.index()]);
  kPayloadCodecs.second[value.index()](w, value);
  w.end_object();
}

// Wraps the pair of functions as a codec, so that fields of type PointValue can name it just like
// the built-in codecs.
constexpr codec::Functions<PointValue, read_point_value, write_point_value> kPointValue{};

// ---- simulated points --------------------------------------------------------

using Constant = Simulation::Constant;
using Sine = Simulation::Sine;
using Ramp = Simulation::Ramp;
using Pulse = Simulation::Pulse;
using Random = Simulation::Random;
using RandomWalk = Simulation::RandomWalk;

// The "kind" key holds each alternative's first string. The fields of each alternative are read
// and written in the order listed.
constexpr auto kSimulation = tagged_union<Simulation>(
    "Simulation", "kind", &Simulation::value,
    alternative<Constant>("constant", "Constant", field("value", &Constant::value, kPointValue)),
    alternative<Sine>("sine", "Sine", field("period_ms", &Sine::period_ms, codec::u64),
                      field("amplitude", &Sine::amplitude, codec::f64),
                      field("offset", &Sine::offset, codec::f64)),
    alternative<Ramp>("ramp", "Ramp", field("min", &Ramp::min, codec::i64),
                      field("max", &Ramp::max, codec::i64), field("step", &Ramp::step, codec::i64),
                      field("period_ms", &Ramp::period_ms, codec::u64)),
    alternative<Pulse>("pulse", "Pulse", field("on", &Pulse::on, kPointValue),
                       field("off", &Pulse::off, kPointValue),
                       field("period_ms", &Pulse::period_ms, codec::u64),
                       field("duty", &Pulse::duty, codec::f64)),
    alternative<Random>("random", "Random", field("seed", &Random::seed, codec::u64),
                        field("min", &Random::min, codec::i64),
                        field("max", &Random::max, codec::i64)),
    alternative<RandomWalk>(
        "random_walk", "RandomWalk", field("seed", &RandomWalk::seed, codec::u64),
        field("min", &RandomWalk::min, codec::i64), field("max", &RandomWalk::max, codec::i64),
        field("max_step", &RandomWalk::max_step, codec::i64)));
// The comma inside the fold runs i++ once per alternative from left to right, so the Nth tag is
// compared with the Nth name.
static_assert(std::apply(
                  [](const auto&... alt) {
                    std::size_t i = 0;
                    return ((alt.tag == kSimulationKindNames[i++]) && ...);
                  },
                  kSimulation.alternatives),
              "the tags are the simulation kinds' names");

// format is the one field marked Presence::Omitted; its codec reads null as no format.
constexpr auto kPoint =
    record<PointSimulation>("PointSimulation", field("area", &PointSimulation::area, kArea),
                            field("address", &PointSimulation::address, codec::u16),
                            field("format", &PointSimulation::format, kFormat, Presence::Omitted),
                            field("sim", &PointSimulation::sim, codec::tagged<kSimulation>));

// ---- fault profiles ------------------------------------------------------------

constexpr auto kDelay = tagged_union<DelaySpec>(
    "DelaySpec", "kind", &DelaySpec::value,
    alternative<DelaySpec::Fixed>("fixed", "Fixed",
                                  field("millis", &DelaySpec::Fixed::millis, codec::u64)),
    alternative<DelaySpec::Uniform>("uniform", "Uniform",
                                    field("min_ms", &DelaySpec::Uniform::min_ms, codec::u64),
                                    field("max_ms", &DelaySpec::Uniform::max_ms, codec::u64)));

// Both codes are read as any u8. Whether code is a known exception code is decided later, by
// check_fault_profile.
constexpr auto kOverride = record<ExceptionOverride>(
    "ExceptionOverride", field("function_code", &ExceptionOverride::function_code, codec::u8),
    field("code", &ExceptionOverride::code, codec::u8));

// Every field is Presence::Defaulted. The 0.0..=1.0 range of the two rates is not checked while
// reading; check_fault_profile checks it.
constexpr auto kProfile = record<FaultProfile>(
    "FaultProfile",
    field("delay", &FaultProfile::delay, codec::nullable(codec::tagged<kDelay>),
          Presence::Defaulted),
    field("drop_rate", &FaultProfile::drop_rate, codec::f64, Presence::Defaulted),
    field("exception_overrides", &FaultProfile::exception_overrides,
          codec::list(codec::record<kOverride>), Presence::Defaulted),
    field("bit_flip_rate", &FaultProfile::bit_flip_rate, codec::f64, Presence::Defaulted));

// ---- devices and projects ------------------------------------------------------

using Tcp = SlaveConnection::Tcp;
using Serial = SlaveConnection::Serial;

// The tag key here is "type", not "kind". A port above 65535 fails the u16 read, while 0 is read
// and then refused by check_connection.
constexpr auto kConnection = tagged_union<SlaveConnection>(
    "SlaveConnection", "type", &SlaveConnection::value,
    alternative<Tcp>("tcp", "Tcp", field("port", &Tcp::port, codec::u16)),
    alternative<Serial>("serial", "Serial", field("uri", &Serial::uri, codec::string),
                        field("mode", &Serial::mode, kSerialMode),
                        field("baud_rate", &Serial::baud_rate, codec::u32)));

// Any has no fields: the object form ignores every other member, the array
// form takes no further element.
constexpr auto kUnit = tagged_union<UnitMode>(
    "UnitMode", "mode", &UnitMode::value, alternative<UnitMode::Any>("any", "Any"),
    alternative<UnitMode::Fixed>("fixed", "Fixed",
                                 field("unit_id", &UnitMode::Fixed::unit_id, codec::u8)));

// unit_id is nullable and Defaulted, while address and quantity are plain u16. Their sum is
// checked against the area limit in check_window.
constexpr auto kWindow = record<WindowDef>(
    "WindowDef", field("id", &WindowDef::id, codec::string), field("area", &WindowDef::area, kArea),
    field("unit_id", &WindowDef::unit_id, codec::nullable(codec::u8), Presence::Defaulted),
    field("address", &WindowDef::address, codec::u16),
    field("quantity", &WindowDef::quantity, codec::u16));

// windows, simulations and fault are Defaulted; the other fields carry no Presence argument.
constexpr auto kDevice = record<SimulationDevice>(
    "SimulationDevice", field("id", &SimulationDevice::id, codec::string),
    field("name", &SimulationDevice::name, codec::string),
    field("connection", &SimulationDevice::connection, codec::tagged<kConnection>),
    field("unit", &SimulationDevice::unit, codec::tagged<kUnit>),
    field("registers", &SimulationDevice::registers, kRegisterMode),
    field("windows", &SimulationDevice::windows, codec::list(codec::record<kWindow>),
          Presence::Defaulted),
    field("simulations", &SimulationDevice::simulations, codec::list(codec::record<kPoint>),
          Presence::Defaulted),
    field("fault", &SimulationDevice::fault, codec::nullable(codec::record<kProfile>),
          Presence::Defaulted));

// format_version is read as any u32; check_project compares it with kCurrentFormatVersion, and
// also refuses a tick_interval_ms of 0.
constexpr auto kProject = record<QueltaProject>(
    "QueltaProject", field("format_version", &QueltaProject::format_version, codec::u32),
    field("name", &QueltaProject::name, codec::string),
    field("tick_interval_ms", &QueltaProject::tick_interval_ms, codec::u64, Presence::Defaulted),
    field("devices", &QueltaProject::devices, codec::list(codec::record<kDevice>),
          Presence::Defaulted));

}  // namespace

// Reads the tree by following the kProject table and the tables nested in it.
Result<QueltaProject, JsonError> project_from_value(const JsonValue& v) {
  return read_record<kProject>(v);
}

// Keys are written in the order of the tables, whatever order the text they were read from used.
void serialize_project(JsonWriter& w, const QueltaProject& p) { write_record<kProject>(w, p); }

Result<std::string, ProjectError> project_to_pretty_json(const QueltaProject& project,
                                                         std::size_t expected_size) {
  // The check runs first, so a project that breaks a rule never produces any text.
  if (auto ok = validate_project(project); !ok) return tarvo::unexpected(std::move(ok.error()));
  std::string out;
  // With the default of 0 nothing is reserved, and the string grows as it is written.
  out.reserve(expected_size);
  JsonWriter w(out, JsonLayout::Pretty);
  serialize_project(w, project);
  return out;
}

}  // namespace tarvo::quelta
