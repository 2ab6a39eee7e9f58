// Fault profiles in the project file.

#include "tarvo/quelta/project_file.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;
namespace {

using Status = Result<void, JsonError>;

// The read_record callbacks below pick the member by each field's position in these arrays, so a
// table reordered without its switch reads values into the wrong members.
constexpr FieldSpec kProfileFields[] = {
    {"delay", true}, {"drop_rate", true}, {"exception_overrides", true}, {"bit_flip_rate", true}};
constexpr RecordSpec kProfileSpec{"FaultProfile", kProfileFields};

constexpr FieldSpec kOverrideFields[] = {{"function_code"}, {"code"}};
constexpr RecordSpec kOverrideSpec{"ExceptionOverride", kOverrideFields};

constexpr FieldSpec kFixedFields[] = {{"millis"}};
constexpr FieldSpec kUniformFields[] = {{"min_ms"}, {"max_ms"}};
// Variant 0 is "fixed" and variant 1 is "uniform"; delay_from_value relies on this order.
constexpr VariantSpec kDelayVariants[] = {{"fixed", "Fixed", kFixedFields},
                                          {"uniform", "Uniform", kUniformFields}};
constexpr TaggedUnionSpec kDelaySpec{"DelaySpec", "kind", kDelayVariants};

Result<ExceptionOverride, JsonError> override_from_value(const JsonValue& v) {
  ExceptionOverride o;
  auto r = read_record(v, kOverrideSpec, [&](std::size_t i, const JsonValue& f) -> Status {
    // Index 0 is function_code and any other index is code. Both must read as u8.
    if (i == 0) return into(o.function_code, read_u8(f));
    return into(o.code, read_u8(f));
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return o;
}

Result<FaultProfile, JsonError> profile_from_value(const JsonValue& v) {
  FaultProfile p;
  auto r = read_record(v, kProfileSpec, [&](std::size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0:
        // The delay goes through delay_spec_from_value, which wraps delay_from_value in
        // read_optional.
        return into(p.delay, delay_spec_from_value(f));
      case 1:
        return into(p.drop_rate, read_f64(f));
      case 2:
        return into(p.exception_overrides, exception_overrides_from_value(f));
      default:
        return into(p.bit_flip_rate, read_f64(f));
    }
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return p;
}

Result<DelaySpec, JsonError> delay_from_value(const JsonValue& v) {
  auto content = read_tag(v, kDelaySpec);
  if (!content) return tarvo::unexpected(std::move(content.error()));
  // read_tag chooses the variant by the "kind" key. Any variant other than 0 is read as Uniform.
  if (content->variant == 0) {
    DelaySpec::Fixed fixed{};
    auto r = read_variant(*content, [&](std::size_t, const JsonValue& f) -> Status {
      return into(fixed.millis, read_u64(f));
    });
    if (!r) return tarvo::unexpected(std::move(r.error()));
    return DelaySpec{fixed};
  }
  DelaySpec::Uniform uniform;
  auto r = read_variant(*content, [&](std::size_t i, const JsonValue& f) -> Status {
    if (i == 0) return into(uniform.min_ms, read_u64(f));
    return into(uniform.max_ms, read_u64(f));
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return DelaySpec{uniform};
}

}  // namespace

// These public readers are also the ones profile_from_value calls, so optional and list handling
// stays in read_optional and read_list.
Result<std::optional<FaultProfile>, JsonError> fault_profile_from_value(const JsonValue& v) {
  return read_optional(v, profile_from_value);
}

Result<std::optional<DelaySpec>, JsonError> delay_spec_from_value(const JsonValue& v) {
  return read_optional(v, delay_from_value);
}

Result<std::vector<ExceptionOverride>, JsonError> exception_overrides_from_value(
    const JsonValue& v) {
  return read_list(v, override_from_value);
}

// Writes null for no profile and null for no delay. A delay becomes an object tagged under "kind"
// with the variant names used in kDelayVariants, and the overrides become an array of objects.
void serialize_fault(JsonWriter& w, const std::optional<FaultProfile>& fault) {
  if (!fault) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("delay");
  if (!fault->delay) {
    w.write_null();
  } else if (const auto* fixed = std::get_if<DelaySpec::Fixed>(&fault->delay->value)) {
    w.begin_object();
    w.key("kind");
    w.write_string("fixed");
    w.key("millis");
    w.write_u64(fixed->millis);
    w.end_object();
  } else {
    const auto& uniform = std::get<DelaySpec::Uniform>(fault->delay->value);
    w.begin_object();
    w.key("kind");
    w.write_string("uniform");
    w.key("min_ms");
    w.write_u64(uniform.min_ms);
    w.key("max_ms");
    w.write_u64(uniform.max_ms);
    w.end_object();
  }
  w.key("drop_rate");
  w.write_f64(fault->drop_rate);
  w.key("exception_overrides");
  w.begin_array();
  for (const auto& o : fault->exception_overrides) {
    w.begin_object();
    w.key("function_code");
    // The u8 codes are written through write_u64; override_from_value reads them back with
    // read_u8.
    w.write_u64(o.function_code);
    w.key("code");
    w.write_u64(o.code);
    w.end_object();
  }
  w.end_array();
  w.key("bit_flip_rate");
  w.write_f64(fault->bit_flip_rate);
  w.end_object();
}

}  // namespace tarvo::quelta
