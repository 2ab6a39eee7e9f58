#pragma once
// Turning a parsed JSON tree into records: the shared reading rules of the
// project file and their exact error texts. Errors of this stage carry no
// position. Every reader stops at the first fault.
//
// Records and tagged unions are read through their tables (record.hpp),
// which name each field once for reading and writing; read_record and
// read_variant below are the rules those tables follow: a field is reported
// by its index in the spec. A tagged union: read_tag() finds the variant,
// then read_variant() reads the variant's fields. Fields inside a variant
// that are name choices pass Nesting::TaggedContent (an empty object then
// stands for null beside the name).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/json/json.hpp"

namespace tarvo::json {

// A non-owning reference to a callable, for the field callbacks (the callable
// must outlive the call it is passed to, as a lambda argument does).
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: implicit on purpose, lambdas pass straight in
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// ---- error texts -----------------------------------------------------------

// "null", "boolean `true`", "integer `-1`", "floating point `502.0`",
// "string \"a\\nb\"", "sequence", "map".
std::string describe_value(const JsonValue& v);
// "floating point `{}`" with format_f64.
std::string describe_float(double v);
// s in double quotes, with \" \\ \n \r \t \0 and other control characters as
// \u{1b}: a text as error messages and debug forms show it.
std::string quoted(std::string_view s);
// "string " and the quoted text.
std::string describe_string(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

JsonError missing_field_error(std::string_view field);  // missing field `{}`
JsonError invalid_length_error(std::size_t n,
                               std::string_view expected);  // invalid length {}, expected {}
JsonError invalid_type_error(std::string_view description, std::string_view expected);
JsonError invalid_type_error(const JsonValue& v, std::string_view expected);
JsonError invalid_value_error(std::string_view description, std::string_view expected);
JsonError unknown_variant_error(std::string_view name, std::span<const std::string_view> names);

// ---- scalars ---------------------------------------------------------------

Result<std::string, JsonError> read_string(const JsonValue& v);  // "a string"
Result<bool, JsonError> read_bool(const JsonValue& v);           // "a boolean"
// Integers: an integer outside the width is the invalid-value fault, a float
// (even 502.0) or any other kind the invalid-type fault; the expecting text
// is the width ("u8", "u16", "u32", "u64", "i16", "i32", "i64").
Result<std::uint8_t, JsonError> read_u8(const JsonValue& v);
Result<std::uint16_t, JsonError> read_u16(const JsonValue& v);
Result<std::uint32_t, JsonError> read_u32(const JsonValue& v);
Result<std::uint64_t, JsonError> read_u64(const JsonValue& v);
Result<std::int16_t, JsonError> read_i16(const JsonValue& v);
Result<std::int32_t, JsonError> read_i32(const JsonValue& v);
Result<std::int64_t, JsonError> read_i64(const JsonValue& v);
// Any number; integers become the nearest double. Else the invalid-type
// fault with "f64".
Result<double, JsonError> read_f64(const JsonValue& v);
// Any number rounded to the nearest float (integers directly, floats from
// their double). A value beyond the float range is refused with
// "invalid value: floating point `1e+39`, expected f32": it would become an
// infinity, be written as null and make the saved file unreadable.
Result<float, JsonError> read_f32(const JsonValue& v);

// null is absent; anything else goes to the reader.
template <class F>
auto read_optional(const JsonValue& v, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F&, const JsonValue&>::value_type>,
              JsonError> {
  using T = typename std::invoke_result_t<F&, const JsonValue&>::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// Stores a read value into a record's field, passing a fault on.
template <class T, class U>
Result<void, JsonError> into(T& target, Result<U, JsonError>&& r) {
  if (!r) return tarvo::unexpected(std::move(r.error()));
  target = std::move(*r);
  return {};
}

// ---- lists -----------------------------------------------------------------

// An array, else the invalid-type fault with "a sequence" (null included).
Result<const JsonArray*, JsonError> expect_list(const JsonValue& v);

// Reads every element in order with read (const JsonValue& -> Result<T>).
template <class F>
auto read_list(const JsonValue& v, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F&, const JsonValue&>::value_type>,
              JsonError> {
  using T = typename std::invoke_result_t<F&, const JsonValue&>::value_type;
  auto arr = expect_list(v);
  if (!arr) return tarvo::unexpected(std::move(arr.error()));
  std::vector<T> out;
  out.reserve((*arr)->size());
  for (const JsonValue& e : **arr) {
    auto r = read(e);
    if (!r) return tarvo::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- records ---------------------------------------------------------------

// One field of a record: its JSON key and whether a missing key (object form)
// or a missing element (array form) takes the default already in the record.
struct FieldSpec {
  std::string_view key;
  bool has_default = false;
};

// A record: the type name of its expecting texts ("struct {}", "struct {}
// with {} elements") and its fields in order.
struct RecordSpec {
  std::string_view type_name;
  std::span<const FieldSpec> fields;
};

// Called with a field's index in the spec and the value that supplies it.
using FieldReader = FunctionRef<Result<void, JsonError>(std::size_t, const JsonValue&)>;

// Reads a record given as an object or as an array of its fields.
// Object: members in byte order of their keys; a key naming a field calls
// read_field, others are ignored; then missing fields without default fail
// in field order ("missing field `{}`"). Array: elements in field order; an
// array ending before a field without default fails with "invalid length
// {position}, expected struct {} with {} elements"; an array longer than the
// record fails after all fields with "invalid length {n}, expected fewer
// elements in array". Anything else: "invalid type: {}, expected struct {}".
Result<void, JsonError> read_record(const JsonValue& v, const RecordSpec& spec,
                                    FieldReader read_field);

// ---- tagged unions ---------------------------------------------------------

// One variant: its tag value ("tcp"), its type name for the expecting texts
// ("Tcp" in "struct variant SlaveConnection::Tcp") and its fields.
struct VariantSpec {
  std::string_view tag;
  std::string_view type_name;
  std::span<const FieldSpec> fields;
};

// A union marked by a tag key ("type", "mode", "kind").
struct TaggedUnionSpec {
  std::string_view type_name;  // "SlaveConnection"
  std::string_view tag_key;    // "type"
  std::span<const VariantSpec> variants;
};

// The chosen variant and where its fields are; only valid while the value
// and the spec it was read from live.
struct TaggedContent {
  std::size_t variant = 0;
  const TaggedUnionSpec* spec = nullptr;
  const JsonValue* value = nullptr;  // the object, or the array with the tag first
};

// Finds the variant. Object: the tag key anywhere among the members (absent:
// "missing field `{tag}`"). Array: the first element (empty array: the same
// fault). A tag that is not a string: "invalid type: {}, expected variant
// identifier"; an unknown name: "unknown variant `{}`, expected {names}".
// Any other value: "invalid type: {}, expected internally tagged enum {}".
Result<TaggedContent, JsonError> read_tag(const JsonValue& v, const TaggedUnionSpec& spec);

// Reads the chosen variant's fields. Object: the members other than the tag,
// in byte order, unknown keys ignored, then missing fields in field order.
// Array: the elements after the tag; too short: "invalid length {position},
// expected struct variant {}::{} with {} element(s)"; too long (after the
// fields are read): "invalid length {n after tag}, expected {} elements in
// sequence" ("1 element in sequence"). A variant without fields ignores all
// members and takes no element.
Result<void, JsonError> read_variant(const TaggedContent& content, FieldReader read_field);

// ---- name choices and typed one-key values ---------------------------------

// Where a value stands: plain, or among the set-aside members of a tagged
// union's variant, where an empty object also counts as the null beside a
// name ({"rtu": {}}).
enum class Nesting : std::uint8_t { Plain, TaggedContent };

// A name from a fixed list, as a string or as a one-key object whose value
// is null. Gives the name's index. Faults: unknown name "unknown variant
// `{}`, expected {names}"; a value beside the name other than null:
// "invalid type: {}, expected unit"; an object without exactly one key:
// "invalid value: map, expected map with a single key"; anything else:
// "invalid type: {}, expected string or map".
Result<std::size_t, JsonError> read_name_choice(const JsonValue& v,
                                                std::span<const std::string_view> names,
                                                Nesting nesting = Nesting::Plain);

// A typed value {"U16": 5}: the kind's index and its payload (read by the
// caller with the kind's reader). A bare string naming a kind: "invalid
// type: unit variant, expected newtype variant"; other faults as for
// read_name_choice.
struct NewtypeChoice {
  std::size_t variant = 0;
  const JsonValue* payload = nullptr;
};
Result<NewtypeChoice, JsonError> read_newtype_choice(const JsonValue& v,
                                                     std::span<const std::string_view> names);

}  // namespace tarvo::json
