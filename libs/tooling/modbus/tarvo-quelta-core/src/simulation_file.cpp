// Simulated points in the project file.

#include <type_traits>

#include "tarvo/quelta/project_file.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;
namespace {

using Status = Result<void, JsonError>;

// Field order here fixes the index that the callback in point_from_value switches on: 0 area, 1
// address, 2 format, 3 sim. Only "format" carries the second flag. point_format_from_value maps a
// null to no format, and serialize_point leaves the key out when there is none.
constexpr FieldSpec kPointFields[] = {{"area"}, {"address"}, {"format", true}, {"sim"}};
constexpr RecordSpec kPointSpec{"PointSimulation", kPointFields};

// The index each *_field function switches on is the position in these arrays. Reordering a list
// without its switch would store a value in the wrong member. The last entry of each list goes to
// the switch's default.
constexpr FieldSpec kConstantFields[] = {{"value"}};
constexpr FieldSpec kSineFields[] = {{"period_ms"}, {"amplitude"}, {"offset"}};
constexpr FieldSpec kRampFields[] = {{"min"}, {"max"}, {"step"}, {"period_ms"}};
constexpr FieldSpec kPulseFields[] = {{"on"}, {"off"}, {"period_ms"}, {"duty"}};
constexpr FieldSpec kRandomFields[] = {{"seed"}, {"min"}, {"max"}};
constexpr FieldSpec kRandomWalkFields[] = {{"seed"}, {"min"}, {"max"}, {"max_step"}};

// In the order of Simulation's alternatives.
constexpr VariantSpec kSimulationVariants[] = {
    {"constant", "Constant", kConstantFields},
    {"sine", "Sine", kSineFields},
    {"ramp", "Ramp", kRampFields},
    {"pulse", "Pulse", kPulseFields},
    {"random", "Random", kRandomFields},
    {"random_walk", "RandomWalk", kRandomWalkFields},
};
// The tag key is "kind", and read_tag yields the variant index that simulation_from_content
// switches on. serialize_point writes that key into the same object as the variant's fields.
constexpr TaggedUnionSpec kSimulationSpec{"Simulation", "kind", kSimulationVariants};

// Reads the payload of a typed value of kind index I.
template <std::size_t I>
Result<PointValue, JsonError> read_payload(const JsonValue& v) {
  using T = std::variant_alternative_t<I, PointValue>;
  auto wrap = [](auto r) -> Result<PointValue, JsonError> {
    if (!r) return tarvo::unexpected(std::move(r.error()));
    return PointValue{std::in_place_index<I>, std::move(*r)};
  };
  // Each alternative's type picks its reader at compile time. Any type not listed, the string
  // alternative here, falls to read_string.
  if constexpr (std::is_same_v<T, bool>)
    return wrap(read_bool(v));
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return wrap(read_i16(v));
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return wrap(read_u16(v));
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return wrap(read_i32(v));
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return wrap(read_u32(v));
  else if constexpr (std::is_same_v<T, float>)
    return wrap(read_f32(v));
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return wrap(read_i64(v));
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return wrap(read_u64(v));
  else if constexpr (std::is_same_v<T, double>)
    return wrap(read_f64(v));
  else
    return wrap(read_string(v));
}

// kReaders holds one reader per alternative of PointValue, built once from the index pack. kind
// must therefore be below the number of alternatives; point_value_from_content passes the index
// chosen from kPointValueKindNames.
template <std::size_t... I>
Result<PointValue, JsonError> read_payload_of(std::size_t kind, const JsonValue& v,
                                              std::index_sequence<I...>) {
  using Reader = Result<PointValue, JsonError> (*)(const JsonValue&);
  static constexpr Reader kReaders[] = {&read_payload<I>...};
  return kReaders[kind](v);
}

// sim arrives default-built and is filled field by field through the callback. At the first
// failing field the error is returned and the partial value is dropped. Otherwise the filled
// alternative becomes the Simulation.
template <class Sim>
Result<Simulation, JsonError> read_kind(const TaggedContent& content, Sim sim,
                                        Status (*field)(Sim&, std::size_t, const JsonValue&)) {
  auto r =
      read_variant(content, [&](std::size_t i, const JsonValue& f) { return field(sim, i, f); });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return Simulation{std::move(sim)};
}

// Constant has a single field, so the index is ignored.
Status constant_field(Simulation::Constant& s, std::size_t, const JsonValue& f) {
  return into(s.value, point_value_from_content(f));
}
// Indexes follow kSineFields: 0 is period_ms, 1 is amplitude, and any later index is offset.
Status sine_field(Simulation::Sine& s, std::size_t i, const JsonValue& f) {
  switch (i) {
    case 0:
      return into(s.period_ms, read_u64(f));
    case 1:
      return into(s.amplitude, read_f64(f));
    default:
      return into(s.offset, read_f64(f));
  }
}
Status ramp_field(Simulation::Ramp& s, std::size_t i, const JsonValue& f) {
  switch (i) {
    case 0:
      return into(s.min, read_i64(f));
    case 1:
      return into(s.max, read_i64(f));
    case 2:
      return into(s.step, read_i64(f));
    default:
      return into(s.period_ms, read_u64(f));
  }
}
Status pulse_field(Simulation::Pulse& s, std::size_t i, const JsonValue& f) {
  switch (i) {
    case 0:
      // on and off are nested typed values, read like Constant's value, so each of a pulse's two
      // levels carries its own kind.
      return into(s.on, point_value_from_content(f));
    case 1:
      return into(s.off, point_value_from_content(f));
    case 2:
      return into(s.period_ms, read_u64(f));
    default:
      return into(s.duty, read_f64(f));
  }
}
Status random_field(Simulation::Random& s, std::size_t i, const JsonValue& f) {
  switch (i) {
    case 0:
      return into(s.seed, read_u64(f));
    case 1:
      return into(s.min, read_i64(f));
    default:
      return into(s.max, read_i64(f));
  }
}
Status random_walk_field(Simulation::RandomWalk& s, std::size_t i, const JsonValue& f) {
  switch (i) {
    case 0:
      return into(s.seed, read_u64(f));
    case 1:
      return into(s.min, read_i64(f));
    case 2:
      return into(s.max, read_i64(f));
    default:
      return into(s.max_step, read_i64(f));
  }
}

// p starts default-built, and each field callback writes its member through into. A failure in any
// field returns the error instead of p.
Result<PointSimulation, JsonError> point_from_value(const JsonValue& v) {
  PointSimulation p;
  auto r = read_record(v, kPointSpec, [&](std::size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0:
        return into(p.area, data_area_from_value(f));
      case 1:
        return into(p.address, read_u16(f));
      case 2:
        return into(p.format, point_format_from_value(f));
      default:
        return into(p.sim, simulation_from_content(f));
    }
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return p;
}

// Each overload writes its alternative's fields in the order of its FieldSpec array, after
// serialize_point has written "kind". The keys must match the array names for a file to read back.
struct SimulationWriter {
  JsonWriter& w;
  void operator()(const Simulation::Constant& s) const {
    serialize_point_value(w, "value", s.value);
  }
  void operator()(const Simulation::Sine& s) const {
    w.key("period_ms");
    w.write_u64(s.period_ms);
    w.key("amplitude");
    w.write_f64(s.amplitude);
    w.key("offset");
    w.write_f64(s.offset);
  }
  void operator()(const Simulation::Ramp& s) const {
    w.key("min");
    w.write_i64(s.min);
    w.key("max");
    w.write_i64(s.max);
    w.key("step");
    w.write_i64(s.step);
    w.key("period_ms");
    w.write_u64(s.period_ms);
  }
  void operator()(const Simulation::Pulse& s) const {
    serialize_point_value(w, "on", s.on);
    serialize_point_value(w, "off", s.off);
    w.key("period_ms");
    w.write_u64(s.period_ms);
    w.key("duty");
    w.write_f64(s.duty);
  }
  void operator()(const Simulation::Random& s) const {
    w.key("seed");
    w.write_u64(s.seed);
    w.key("min");
    w.write_i64(s.min);
    w.key("max");
    w.write_i64(s.max);
  }
  void operator()(const Simulation::RandomWalk& s) const {
    w.key("seed");
    w.write_u64(s.seed);
    w.key("min");
    w.write_i64(s.min);
    w.key("max");
    w.write_i64(s.max);
    w.key("max_step");
    w.write_i64(s.max_step);
  }
};

// Writes the payload bare under the kind key. bool takes its non-template overload, which overload
// resolution prefers over the integral template for an exact match, so it is written as a boolean
// rather than a number. Every other integer width widens to i64 or u64 by its signedness, and
// float keeps f32.
struct PayloadWriter {
  JsonWriter& w;
  void operator()(bool b) const { w.write_bool(b); }
  void operator()(float f) const { w.write_f32(f); }
  void operator()(double d) const { w.write_f64(d); }
  void operator()(const std::string& s) const { w.write_string(s); }
  template <class T>
  requires std::is_integral_v<T>
  void operator()(T v) const {
    if constexpr (std::is_signed_v<T>)
      w.write_i64(v);
    else
      w.write_u64(v);
  }
};

}  // namespace

Result<std::vector<PointSimulation>, JsonError> point_simulations_from_value(const JsonValue& v) {
  return read_list(v, point_from_value);
}

// A null means no format. Any other value must be one of kPointFormatNames, and its index becomes
// the PointFormat, so that list's order must follow the enum's.
Result<std::optional<PointFormat>, JsonError> point_format_from_value(const JsonValue& v) {
  if (v.is_null()) return std::optional<PointFormat>{};
  auto i = read_name_choice(v, kPointFormatNames);
  if (!i) return tarvo::unexpected(std::move(i.error()));
  return std::optional<PointFormat>{static_cast<PointFormat>(*i)};
}

// The cases follow kSimulationVariants, which follows Simulation's alternatives. default takes the
// last one, random_walk.
Result<Simulation, JsonError> simulation_from_content(const JsonValue& v) {
  auto content = read_tag(v, kSimulationSpec);
  if (!content) return tarvo::unexpected(std::move(content.error()));
  switch (content->variant) {
    case 0:
      return read_kind(*content, Simulation::Constant{}, constant_field);
    case 1:
      return read_kind(*content, Simulation::Sine{}, sine_field);
    case 2:
      return read_kind(*content, Simulation::Ramp{}, ramp_field);
    case 3:
      return read_kind(*content, Simulation::Pulse{}, pulse_field);
    case 4:
      return read_kind(*content, Simulation::Random{}, random_field);
    default:
      return read_kind(*content, Simulation::RandomWalk{}, random_walk_field);
  }
}

// A typed value has the shape serialize_point_value writes: an object whose key names the kind and
// whose value is the payload. The kind's index then selects the matching reader.
Result<PointValue, JsonError> point_value_from_content(const JsonValue& v) {
  auto choice = read_newtype_choice(v, kPointValueKindNames);
  if (!choice) return tarvo::unexpected(std::move(choice.error()));
  return read_payload_of(choice->variant, *choice->payload,
                         std::make_index_sequence<std::variant_size_v<PointValue>>{});
}

// Writes key: {kind name: payload}; for example, Constant's value goes under "value" as such an
// object.
void serialize_point_value(JsonWriter& w, std::string_view key, const PointValue& value) {
  w.key(key);
  w.begin_object();
  w.key(point_value_kind_name(point_value_kind(value)));
  std::visit(PayloadWriter{w}, value);
  w.end_object();
}

// address is written as u64 but read back with read_u16. The sim object holds "kind" followed by
// the variant's own fields in the same object, the shape kSimulationSpec reads.
void serialize_point(JsonWriter& w, const PointSimulation& p) {
  w.begin_object();
  w.key("area");
  serialize_area(w, p.area);
  w.key("address");
  w.write_u64(p.address);
  if (p.format) {
    w.key("format");
    w.write_string(point_format_name(*p.format));
  }
  w.key("sim");
  w.begin_object();
  w.key("kind");
  w.write_string(simulation_kind_name(p.sim));
  std::visit(SimulationWriter{w}, p.sim.value);
  w.end_object();
  w.end_object();
}

}  // namespace tarvo::quelta
