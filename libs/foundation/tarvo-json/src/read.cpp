// The shared reading rules of the project file: records as objects or
// arrays, tagged unions, name choices, typed values, numbers and their texts.

#include "tarvo/json/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tarvo::json {

namespace {

// Wraps a message alone into a JsonError, with its two numeric members left at 0; every error
// built in this file goes through here.
JsonError plain(std::string message) { return JsonError{std::move(message), 0, 0}; }

// Decodes one UTF-8 sequence at s[i] (the tree only holds valid text; a
// stray byte is taken as itself).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Lead byte sets the length: below 0x80 is one byte, 0xC0–0xDF two, 0xE0–0xEF three, 0xF0 and up
  // four.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A continuation byte (0x80–0xBF) in lead position, or a sequence that would run past the end,
  // is taken as one byte with its own value. Continuation bytes are not checked.
  if (b < 0xC0 || i + len > s.size()) len = 1;
  if (len == 1) {
    ++i;
    return b;
  }
  // Masks off the length marker bits of the lead byte: len 2 keeps 0x1F, len 3 keeps 0x0F, len 4
  // keeps 0x07. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Count plus a noun that is singular only for exactly one: 1 → "1 element", 0 → "0 elements".
std::string field_count_text(std::size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// Same singular rule, worded for a variant's sequence-length errors.
std::string sequence_length_text(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// Linear search for an exact, case-sensitive match; the first match wins if a name repeats.
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error texts

std::string describe_float(double v) { return fmt::format("floating point `{}`", format_f64(v)); }

// Quotes by whole code points, so a multibyte character is copied as one unit rather than split
// into bytes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t begin = i;
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      // Any code point without its own short escape falls through to this check.
      default:
        // Control characters: C0, DEL and C1.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Copies the original bytes of this code point, from begin up to the advanced index.
          out.append(s.substr(begin, i - begin));
        }
    }
  }
  out += '"';
  return out;
}

// For example, a\b becomes string "a\\b".
std::string describe_string(std::string_view s) { return "string " + quoted(s); }

// Gives the "invalid type"/"invalid value" texts a short description of what was found; strings
// and floats also show the value itself.
std::string describe_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return fmt::format("boolean `{}`", *v.as_bool());
    case JsonValue::Kind::Unsigned:
      return fmt::format("integer `{}`", *v.as_unsigned());
    case JsonValue::Kind::Signed:
      return fmt::format("integer `{}`", *v.as_signed());
    case JsonValue::Kind::Float:
      return describe_float(*v.as_float());
    case JsonValue::Kind::String:
      return describe_string(*v.as_string());
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "null";
}

// Two names join with "or"; three or more give "one of `a`, `b`, `c`". An empty list gives an
// empty string, so the message then ends at "expected ".
std::string name_list(std::span<const std::string_view> names) {
  if (names.empty()) return "";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError missing_field_error(std::string_view field) {
  return plain(fmt::format("missing field `{}`", field));
}

JsonError invalid_length_error(std::size_t n, std::string_view expected) {
  return plain(fmt::format("invalid length {}, expected {}", n, expected));
}

JsonError invalid_type_error(std::string_view description, std::string_view expected) {
  return plain(fmt::format("invalid type: {}, expected {}", description, expected));
}

JsonError invalid_type_error(const JsonValue& v, std::string_view expected) {
  return invalid_type_error(describe_value(v), expected);
}

JsonError invalid_value_error(std::string_view description, std::string_view expected) {
  return plain(fmt::format("invalid value: {}, expected {}", description, expected));
}

JsonError unknown_variant_error(std::string_view name, std::span<const std::string_view> names) {
  return plain(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)));
}

// ---------------------------------------------------------------------------
// Scalars

Result<std::string, JsonError> read_string(const JsonValue& v) {
  // The string is copied out of the tree into the result.
  if (const std::string* s = v.as_string()) return *s;
  return tarvo::unexpected(invalid_type_error(v, "a string"));
}

Result<bool, JsonError> read_bool(const JsonValue& v) {
  if (const bool* b = v.as_bool()) return *b;
  return tarvo::unexpected(invalid_type_error(v, "a boolean"));
}

namespace {

// Both ways of failing name the target width (for example "u8"). An integer that does not fit is
// an invalid value, and a non-integer, including a float such as 1.0, is an invalid type.
template <class T>
Result<T, JsonError> read_integer(const JsonValue& v, std::string_view width) {
  using L = std::numeric_limits<T>;
  if (const std::uint64_t* u = v.as_unsigned()) {
    // For example, 300 read as u8 gives "invalid value: integer `300`, expected u8".
    if (*u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(*u);
    return tarvo::unexpected(invalid_value_error(describe_value(v), width));
  }
  if (const std::int64_t* s = v.as_signed()) {
    // A signed value is always negative (the parser's classes).
    if constexpr (L::is_signed) {
      // Only the lower bound needs checking here. For an unsigned T this branch is compiled out,
      // so every signed value is refused, e.g. -1 as u32.
      if (*s >= static_cast<std::int64_t>(L::min())) return static_cast<T>(*s);
    }
    return tarvo::unexpected(invalid_value_error(describe_value(v), width));
  }
  return tarvo::unexpected(invalid_type_error(v, width));
}

}  // namespace

Result<std::uint8_t, JsonError> read_u8(const JsonValue& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
Result<std::uint16_t, JsonError> read_u16(const JsonValue& v) {
  return read_integer<std::uint16_t>(v, "u16");
}
Result<std::uint32_t, JsonError> read_u32(const JsonValue& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
Result<std::uint64_t, JsonError> read_u64(const JsonValue& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
Result<std::int16_t, JsonError> read_i16(const JsonValue& v) {
  return read_integer<std::int16_t>(v, "i16");
}
Result<std::int32_t, JsonError> read_i32(const JsonValue& v) {
  return read_integer<std::int32_t>(v, "i32");
}
Result<std::int64_t, JsonError> read_i64(const JsonValue& v) {
  return read_integer<std::int64_t>(v, "i64");
}

// Integers are accepted and converted. Values above 2^53 may round to the nearest double.
Result<double, JsonError> read_f64(const JsonValue& v) {
  if (const double* d = v.as_float()) return *d;
  if (const std::uint64_t* u = v.as_unsigned()) return static_cast<double>(*u);
  if (const std::int64_t* s = v.as_signed()) return static_cast<double>(*s);
  return tarvo::unexpected(invalid_type_error(v, "f64"));
}

Result<float, JsonError> read_f32(const JsonValue& v) {
  // Integers round straight to the nearest float, not through a double.
  if (const std::uint64_t* u = v.as_unsigned()) return static_cast<float>(*u);
  if (const std::int64_t* s = v.as_signed()) return static_cast<float>(*s);
  if (const double* d = v.as_float()) {
    // From FLT_MAX plus half an ulp up, rounding gives an infinity, which
    // would be written as null and refused when the file is read again.
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    // The check uses magnitude, so large negative values are refused just like large positive
    // ones.
    if (std::fabs(*d) >= kRoundsToInfinity) {
      return tarvo::unexpected(invalid_value_error(describe_float(*d), "f32"));
    }
    return static_cast<float>(*d);
  }
  return tarvo::unexpected(invalid_type_error(v, "f32"));
}

// Hands back a pointer into v, so the list is valid only while v lives.
Result<const JsonArray*, JsonError> expect_list(const JsonValue& v) {
  if (const JsonArray* a = v.as_array()) return a;
  return tarvo::unexpected(invalid_type_error(v, "a sequence"));
}

// ---------------------------------------------------------------------------
// Records and variants

namespace {

// Object form: members in byte order (skipping the tag key of a union), then
// the missing fields in field order.
Result<void, JsonError> read_fields_from_object(const JsonObject& members,
                                                std::span<const FieldSpec> fields,
                                                std::string_view skip_key, FieldReader read_field) {
  // Records have a handful of fields: their flags stay on the stack (a
  // project has a record for each of its points).
  constexpr std::size_t kOnStack = 32;
  // One flag per field. The first 32 go in the fixed array, and the vector is allocated only for
  // records with more fields.
  std::array<bool, kOnStack> seen_here{};
  std::vector<bool> seen_more(fields.size() > kOnStack ? fields.size() : 0, false);
  // Field indices 32 and up go to the vector, which has fields.size() slots, so every index below
  // fields.size() has a flag.
  const auto mark = [&](std::size_t f) {
    if (f < kOnStack) {
      seen_here[f] = true;
    } else {
      seen_more[f] = true;
    }
  };
  const auto seen = [&](std::size_t f) { return f < kOnStack ? seen_here[f] : bool(seen_more[f]); };
  // Keys that match no field are skipped without error. A key that appears twice is read twice, in
  // member order.
  for (const auto& [key, value] : members) {
    // An empty skip_key means no tag key to skip; this is how read_record calls it.
    if (!skip_key.empty() && key == skip_key) continue;
    // Only the first field with this key is read, because of the break.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key == key) {
        mark(f);
        // A failing field read stops at once, so a read error takes priority over any
        // missing-field error.
        if (auto r = read_field(f, value); !r) return r;
        break;
      }
    }
  }
  // Only the first missing field without a default is reported, in field order.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!seen(f) && !fields[f].has_default) {
      return tarvo::unexpected(missing_field_error(fields[f].key));
    }
  }
  return {};
}

// Array form: elements in field order from `first`; a missing element takes
// the field's default or is the too-short fault.
Result<void, JsonError> read_fields_from_array(const JsonArray& items, std::size_t first,
                                               std::span<const FieldSpec> fields,
                                               std::string_view short_text,
                                               FieldReader read_field) {
  // Number of elements available to fields. read_variant passes first = 1 to step past the tag
  // element.
  const std::size_t available = items.size() - first;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f < available) {
      // Element first + f feeds field f, so order alone decides which field a value goes to.
      if (auto r = read_field(f, items[first + f]); !r) return r;
    } else if (!fields[f].has_default) {
      // Reports the index of the first absent required field. For example, 2 items for a 3-field
      // struct P gives "invalid length 2, expected struct P with 3 elements". read_field is never
      // called for absent defaulted fields.
      return tarvo::unexpected(invalid_length_error(f, short_text));
    }
  }
  return {};
}

}  // namespace

// Accepts a record either as an object keyed by field names or as an array in field order. Any
// other kind is an invalid type naming the struct.
Result<void, JsonError> read_record(const JsonValue& v, const RecordSpec& spec,
                                    FieldReader read_field) {
  if (const JsonObject* obj = v.as_object()) {
    return read_fields_from_object(*obj, spec.fields, {}, read_field);
  }
  if (const JsonArray* arr = v.as_array()) {
    const std::string short_text =
        fmt::format("struct {} with {}", spec.type_name, field_count_text(spec.fields.size()));
    if (auto r = read_fields_from_array(*arr, 0, spec.fields, short_text, read_field); !r) return r;
    // Extra elements are checked only after every field has been read, so a field error is
    // reported before a too-long error.
    if (arr->size() > spec.fields.size()) {
      return tarvo::unexpected(invalid_length_error(arr->size(), "fewer elements in array"));
    }
    return {};
  }
  return tarvo::unexpected(invalid_type_error(v, fmt::format("struct {}", spec.type_name)));
}

namespace {

// Returns the index of the variant whose tag matches exactly. A non-string tag is an invalid type,
// and an unknown one lists every tag.
Result<std::size_t, JsonError> variant_of_tag(const JsonValue& tag, const TaggedUnionSpec& spec) {
  const std::string* name = tag.as_string();
  if (name == nullptr) return tarvo::unexpected(invalid_type_error(tag, "variant identifier"));
  for (std::size_t i = 0; i < spec.variants.size(); ++i) {
    if (spec.variants[i].tag == *name) return i;
  }
  std::vector<std::string_view> names;
  names.reserve(spec.variants.size());
  for (const VariantSpec& var : spec.variants) names.push_back(var.tag);
  return tarvo::unexpected(unknown_variant_error(*name, names));
}

}  // namespace

// First of two steps: this finds the variant; read_variant, given the returned content, then reads
// its fields. The content keeps pointers to spec and v, so both must outlive it.
Result<TaggedContent, JsonError> read_tag(const JsonValue& v, const TaggedUnionSpec& spec) {
  const JsonValue* tag = nullptr;
  if (v.as_object() != nullptr) {
    tag = v.find(spec.tag_key);
  } else if (const JsonArray* arr = v.as_array()) {
    // In array form the tag is the first element. An empty array leaves tag null, which gives the
    // missing-field error below.
    if (!arr->empty()) tag = &arr->front();
  } else {
    return tarvo::unexpected(
        invalid_type_error(v, fmt::format("internally tagged enum {}", spec.type_name)));
  }
  if (tag == nullptr) return tarvo::unexpected(missing_field_error(spec.tag_key));
  auto variant = variant_of_tag(*tag, spec);
  if (!variant) return tarvo::unexpected(std::move(variant.error()));
  return TaggedContent{*variant, &spec, &v};
}

// Object form reads the same members as a record but skips the tag key. Array form starts reading
// after the tag element.
Result<void, JsonError> read_variant(const TaggedContent& content, FieldReader read_field) {
  const TaggedUnionSpec& spec = *content.spec;
  const VariantSpec& var = spec.variants[content.variant];
  if (const JsonObject* obj = content.value->as_object()) {
    return read_fields_from_object(*obj, var.fields, spec.tag_key, read_field);
  }
  if (const JsonArray* arr = content.value->as_array()) {
    const std::string short_text = fmt::format("struct variant {}::{} with {}", spec.type_name,
                                               var.type_name, field_count_text(var.fields.size()));
    if (auto r = read_fields_from_array(*arr, 1, var.fields, short_text, read_field); !r) return r;
    // Counts only the elements after the tag. For example, 4 elements for 2 fields gives "invalid
    // length 3, expected 2 elements in sequence".
    const std::size_t after_tag = arr->size() - 1;
    if (after_tag > var.fields.size()) {
      return tarvo::unexpected(
          invalid_length_error(after_tag, sequence_length_text(var.fields.size())));
    }
    return {};
  }
  return tarvo::unexpected(invalid_type_error(
      *content.value, fmt::format("struct variant {}::{}", spec.type_name, var.type_name)));
}

// ---------------------------------------------------------------------------
// Name choices and typed values

namespace {

// The one key of an object, or the fault for an object without exactly one.
Result<const std::pair<std::string, JsonValue>*, JsonError> single_member(const JsonObject& obj) {
  // Both an empty map and one with several keys give this same error.
  if (obj.size() != 1)
    return tarvo::unexpected(invalid_value_error("map", "map with a single key"));
  // Points into obj, so it is valid only while obj lives.
  return &obj.front();
}

Result<std::size_t, JsonError> lookup(std::string_view name,
                                      std::span<const std::string_view> names) {
  if (auto i = index_of(names, name)) return *i;
  return tarvo::unexpected(unknown_variant_error(name, names));
}

}  // namespace

// Gives the index of a unit variant, written either as a bare name string or as a one-key map. The
// map's value must be null, or also {} when nesting is TaggedContent.
Result<std::size_t, JsonError> read_name_choice(const JsonValue& v,
                                                std::span<const std::string_view> names,
                                                Nesting nesting) {
  if (const std::string* s = v.as_string()) return lookup(*s, names);
  if (const JsonObject* obj = v.as_object()) {
    auto member = single_member(*obj);
    if (!member) return tarvo::unexpected(std::move(member.error()));
    auto index = lookup((*member)->first, names);
    // An unknown name is returned with its error as it is.
    if (!index) return index;
    const JsonValue& beside = (*member)->second;
    if (beside.is_null()) return index;
    if (nesting == Nesting::TaggedContent) {
      const JsonObject* inner = beside.as_object();
      if (inner != nullptr && inner->empty()) return index;
    }
    // Any other value beside the name, such as a number or a non-empty map, is refused as not
    // unit.
    return tarvo::unexpected(invalid_type_error(beside, "unit"));
  }
  return tarvo::unexpected(invalid_type_error(v, "string or map"));
}

// Returns the chosen index plus a pointer to the value beside the name, pointing into v, for the
// caller to read.
Result<NewtypeChoice, JsonError> read_newtype_choice(const JsonValue& v,
                                                     std::span<const std::string_view> names) {
  if (const std::string* s = v.as_string()) {
    auto index = lookup(*s, names);
    if (!index) return tarvo::unexpected(std::move(index.error()));
    // A known name as a bare string is a unit form, so it is refused here. An unknown name gets
    // the unknown-variant error instead.
    return tarvo::unexpected(invalid_type_error("unit variant", "newtype variant"));
  }
  if (const JsonObject* obj = v.as_object()) {
    auto member = single_member(*obj);
    if (!member) return tarvo::unexpected(std::move(member.error()));
    auto index = lookup((*member)->first, names);
    if (!index) return tarvo::unexpected(std::move(index.error()));
    return NewtypeChoice{*index, &(*member)->second};
  }
  return tarvo::unexpected(invalid_type_error(v, "string or map"));
}

}  // namespace tarvo::json
