#pragma once
// A record's fields named once. One table gives each field's key, the member
// it fills and the codec that reads and writes the member's value; reading
// (the rules of read_record and read_variant) and writing (the fields in
// table order) both follow it. A key stands next to its member, where a
// reviewer sees both, and can never be paired with one member when read and
// with another when written.
//
//   constexpr auto kWindow = json::record<WindowDef>(
//       "WindowDef",
//       json::field("id", &WindowDef::id, json::codec::string),
//       json::field("unit_id", &WindowDef::unit_id, json::codec::nullable(json::codec::u8),
//                   json::Presence::Defaulted),
//       json::field("address", &WindowDef::address, json::codec::u16));
//
//   json::read_record<kWindow>(value)       // Result<WindowDef, JsonError>
//   json::write_record<kWindow>(writer, w)  // {"id": ..., "unit_id": ..., "address": ...}
//   json::codec::record<kWindow>            // the codec of a WindowDef inside another table
//
// A tagged union: a record whose member `value` is a std::variant, one
// alternative table for each of the variant's types in the variant's order,
// written with the tag first:
//
//   constexpr auto kUnit = json::tagged_union<UnitMode>(
//       "UnitMode", "mode", &UnitMode::value,
//       json::alternative<UnitMode::Any>("any", "Any"),
//       json::alternative<UnitMode::Fixed>(
//           "fixed", "Fixed", json::field("unit_id", &UnitMode::Fixed::unit_id, json::codec::u8)));
//
//   json::read_tagged<kUnit>(value), json::write_tagged<kUnit>(writer, u),
//   json::codec::tagged<kUnit>
//
// Tables are constexpr objects at namespace scope: the functions take them as
// template arguments, so the key lists that the readers walk are built once,
// at compile time, and reading allocates nothing of its own.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/json/read.hpp"

namespace tarvo::json {

// ---- codecs ----------------------------------------------------------------

// How one value is read from a tree and written back: an empty type with
//   using Value = T;
//   static Result<T, JsonError> read(const JsonValue&);
//   static void write(JsonWriter&, const T&);
template <class C>
concept Codec = std::is_empty_v<C> &&
    requires(const JsonValue& v, JsonWriter& w, const typename C::Value& t) {
  { C::read(v) } -> std::same_as<Result<typename C::Value, JsonError>>;
  C::write(w, t);
};

namespace detail {
// The writers of the scalars, in the shape a codec's write takes.
inline void write_string(JsonWriter& w, const std::string& s) { w.write_string(s); }
inline void write_bool(JsonWriter& w, bool b) { w.write_bool(b); }
inline void write_f32(JsonWriter& w, float f) { w.write_f32(f); }
inline void write_f64(JsonWriter& w, double d) { w.write_f64(d); }
template <class T>
void write_integer(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.write_i64(v);
  } else {
    w.write_u64(v);
  }
}
inline Result<JsonValue, JsonError> copy_value(const JsonValue& v) { return v; }
inline void write_value(JsonWriter& w, const JsonValue& v) { w.write_value(v); }
}  // namespace detail

namespace codec {

// A codec of two functions: Read (const JsonValue&) -> Result<T, JsonError>
// and Write (JsonWriter&, T).
template <class T, auto Read, auto Write>
struct Functions {
  using Value = T;
  static Result<T, JsonError> read(const JsonValue& v) { return Read(v); }
  static void write(JsonWriter& w, const T& t) { Write(w, t); }
};

// The scalars, with the readers of read.hpp and their expecting texts.
inline constexpr Functions<std::string, read_string, detail::write_string> string{};
inline constexpr Functions<bool, read_bool, detail::write_bool> boolean{};
inline constexpr Functions<std::uint8_t, read_u8, detail::write_integer<std::uint8_t>> u8{};
inline constexpr Functions<std::uint16_t, read_u16, detail::write_integer<std::uint16_t>> u16{};
inline constexpr Functions<std::uint32_t, read_u32, detail::write_integer<std::uint32_t>> u32{};
inline constexpr Functions<std::uint64_t, read_u64, detail::write_integer<std::uint64_t>> u64{};
inline constexpr Functions<std::int16_t, read_i16, detail::write_integer<std::int16_t>> i16{};
inline constexpr Functions<std::int32_t, read_i32, detail::write_integer<std::int32_t>> i32{};
inline constexpr Functions<std::int64_t, read_i64, detail::write_integer<std::int64_t>> i64{};
inline constexpr Functions<float, read_f32, detail::write_f32> f32{};
inline constexpr Functions<double, read_f64, detail::write_f64> f64{};
// Any value, kept as a tree.
inline constexpr Functions<JsonValue, detail::copy_value, detail::write_value> value{};

// null for none (read_optional), else the inner codec's value.
template <Codec C>
struct Nullable {
  using Value = std::optional<typename C::Value>;
  static Result<Value, JsonError> read(const JsonValue& v) { return read_optional(v, C::read); }
  static void write(JsonWriter& w, const Value& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.write_null();
    }
  }
};
template <Codec C>
constexpr Nullable<C> nullable(C) {
  return {};
}

// An array of the inner codec's values (read_list).
template <Codec C>
struct List {
  using Value = std::vector<typename C::Value>;
  static Result<Value, JsonError> read(const JsonValue& v) { return read_list(v, C::read); }
  static void write(JsonWriter& w, const Value& items) {
    w.begin_array();
    for (const auto& item : items) C::write(w, item);
    w.end_array();
  }
};
template <Codec C>
constexpr List<C> list(C) {
  return {};
}

// A name from the list Names (read_name_choice), as the enumerator of E whose
// value is the name's index; written as that name.
template <class E, const auto& Names, Nesting N = Nesting::Plain>
struct NameChoice {
  using Value = E;
  static Result<E, JsonError> read(const JsonValue& v) {
    auto index = read_name_choice(v, Names, N);
    if (!index) return tarvo::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static void write(JsonWriter& w, const E& e) {
    w.write_string(Names[static_cast<std::size_t>(e)]);
  }
};

}  // namespace codec

// ---- records -----------------------------------------------------------------

// What a missing field means, and whether writing may leave a field out.
enum class Presence : std::uint8_t {
  // Reading fails without it ("missing field `{}`", or an array too short).
  Required,
  // Reading keeps the record's default; always written.
  Defaulted,
  // A std::optional member: reading keeps none, writing leaves none out.
  Omitted,
};

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// One field: the key, the member of R it fills, and (in its type) the codec.
template <class R, Codec C>
struct Field {
  using Record = R;
  using ValueCodec = C;
  std::string_view key;
  typename C::Value R::*member;
  Presence presence = Presence::Required;
};

template <class R, class T, Codec C>
constexpr Field<R, C> field(std::string_view key, T R::*member, C,
                            Presence presence = Presence::Required) {
  static_assert(std::is_same_v<T, typename C::Value>,
                "the codec reads and writes a type other than the member's");
  if (presence == Presence::Omitted && !detail::kIsOptional<T>) {
    throw "only a std::optional member can be left out";  // a compile-time error in a table
  }
  return {key, member, presence};
}

namespace detail {
template <class... Fs>
constexpr std::array<FieldSpec, sizeof...(Fs)> field_specs(const Fs&... fields) {
  return {FieldSpec{fields.key, fields.presence != Presence::Required}...};
}
}  // namespace detail

// A record R: the type name of its expecting texts ("struct WindowDef") and
// its fields in order (the array form, the missing-field check and the
// written order follow it).
template <class R, class... Fs>
struct RecordTable {
  using Record = R;
  std::string_view type_name;
  std::tuple<Fs...> fields;
  std::array<FieldSpec, sizeof...(Fs)> specs;
};

template <class R, class... Fs>
constexpr RecordTable<R, Fs...> record(std::string_view type_name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...),
                "every field of a record table is a member of the record");
  return {type_name, std::tuple<Fs...>{fields...}, detail::field_specs(fields...)};
}

// One alternative A of a tagged union: its tag value, its type name for the
// expecting texts ("Tcp" in "struct variant SlaveConnection::Tcp") and its
// fields.
template <class A, class... Fs>
struct AlternativeTable {
  using Alternative = A;
  std::string_view tag;
  std::string_view type_name;
  std::tuple<Fs...> fields;
  std::array<FieldSpec, sizeof...(Fs)> specs;
};

template <class A, class... Fs>
constexpr AlternativeTable<A, Fs...> alternative(std::string_view tag, std::string_view type_name,
                                                 Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, A> && ...),
                "every field of an alternative is a member of the alternative");
  return {tag, type_name, std::tuple<Fs...>{fields...}, detail::field_specs(fields...)};
}

// A record U whose member of type V (a std::variant) is marked by the tag key.
template <class U, class V, class... As>
struct TaggedTable {
  using Record = U;
  std::string_view type_name;  // "SlaveConnection"
  std::string_view tag_key;    // "type"
  V U::*value;
  std::tuple<As...> alternatives;
};

template <class U, class V, class... As>
constexpr TaggedTable<U, V, As...> tagged_union(std::string_view type_name,
                                                std::string_view tag_key, V U::*value,
                                                As... alternatives) {
  static_assert(sizeof...(As) == std::variant_size_v<V>,
                "one alternative table for each of the variant's types");
  static_assert(
      []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<typename As::Alternative, std::variant_alternative_t<I, V>> && ...);
      }(std::index_sequence_for<As...>{}),
      "the alternative tables are in the order of the variant's types");
  return {type_name, tag_key, value, std::tuple<As...>{alternatives...}};
}

// ---- reading and writing -------------------------------------------------------

// The record type of a record or tagged-union table.
template <const auto& Table>
using RecordOf = typename std::remove_cvref_t<decltype(Table)>::Record;

namespace detail {

template <class R, class C>
Result<void, JsonError> read_member(const Field<R, C>& field, R& record, const JsonValue& v) {
  return into(record.*field.member, C::read(v));
}

template <class R, class C>
void write_member(JsonWriter& w, const Field<R, C>& field, const R& record) {
  const auto& value = record.*field.member;
  if constexpr (kIsOptional<typename C::Value>) {
    if (field.presence == Presence::Omitted && !value) return;
  }
  w.key(field.key);
  C::write(w, value);
}

// Reads the field with this index of `fields` into the record.
template <class R, class... Fs, std::size_t... I>
Result<void, JsonError> read_field(const std::tuple<Fs...>& fields, R& record, std::size_t index,
                                   const JsonValue& v, std::index_sequence<I...>) {
  Result<void, JsonError> r;
  (void)((index == I && (r = read_member(std::get<I>(fields), record, v), true)) || ...);
  return r;
}

template <class R, class... Fs>
Result<void, JsonError> read_field(const std::tuple<Fs...>& fields, R& record, std::size_t index,
                                   const JsonValue& v) {
  return read_field(fields, record, index, v, std::index_sequence_for<Fs...>{});
}

template <class R, class... Fs>
void write_fields(JsonWriter& w, const std::tuple<Fs...>& fields, const R& record) {
  std::apply([&](const auto&... field) { (write_member(w, field, record), ...); }, fields);
}

template <class Table>
constexpr auto variant_specs(const Table& table) {
  return std::apply(
      [](const auto&... alt) {
        return std::array<VariantSpec, sizeof...(alt)>{
            VariantSpec{alt.tag, alt.type_name, alt.specs}...};
      },
      table.alternatives);
}

template <const auto& Table>
inline constexpr auto kVariantSpecs = variant_specs(Table);

template <const auto& Table>
inline constexpr TaggedUnionSpec kUnionSpec{Table.type_name, Table.tag_key, kVariantSpecs<Table>};

template <const auto& Table, std::size_t I>
Result<RecordOf<Table>, JsonError> read_alternative(const TaggedContent& content) {
  const auto& alt = std::get<I>(Table.alternatives);
  typename std::remove_cvref_t<decltype(alt)>::Alternative value{};
  auto r = read_variant(content, [&](std::size_t index, const JsonValue& f) {
    return read_field(alt.fields, value, index, f);
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  RecordOf<Table> out{};
  (out.*Table.value).template emplace<I>(std::move(value));
  return out;
}

template <const auto& Table, std::size_t I>
void write_alternative(JsonWriter& w, const RecordOf<Table>& u) {
  const auto& alt = std::get<I>(Table.alternatives);
  w.write_string(alt.tag);
  write_fields(w, alt.fields, std::get<I>(u.*Table.value));
}

// Per alternative, in the variant's order.
template <const auto& Table, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
  return std::array{&read_alternative<Table, I>...};
}
template <const auto& Table, std::size_t... I>
constexpr auto alternative_writers(std::index_sequence<I...>) {
  return std::array{&write_alternative<Table, I>...};
}
template <const auto& Table>
using AlternativeIndices =
    std::make_index_sequence<std::tuple_size_v<decltype(Table.alternatives)>>;

}  // namespace detail

// Reads a record in object or array form with read_record's rules and texts;
// fields not given keep the defaults of a value-initialised record.
template <const auto& Table>
Result<RecordOf<Table>, JsonError> read_record(const JsonValue& v) {
  RecordOf<Table> record{};
  auto r = read_record(v, RecordSpec{Table.type_name, Table.specs},
                       [&](std::size_t index, const JsonValue& f) {
                         return detail::read_field(Table.fields, record, index, f);
                       });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return record;
}

// Writes the record as an object, its fields in table order.
template <const auto& Table>
void write_record(JsonWriter& w, const RecordOf<Table>& r) {
  w.begin_object();
  detail::write_fields(w, Table.fields, r);
  w.end_object();
}

// Reads a tagged union with read_tag's and read_variant's rules and texts.
template <const auto& Table>
Result<RecordOf<Table>, JsonError> read_tagged(const JsonValue& v) {
  static constexpr auto kReaders =
      detail::alternative_readers<Table>(detail::AlternativeIndices<Table>{});
  auto content = read_tag(v, detail::kUnionSpec<Table>);
  if (!content) return tarvo::unexpected(std::move(content.error()));
  return kReaders[content->variant](*content);
}

// Writes the tagged union as one object: the tag key and the alternative's
// tag first, then its fields in table order.
template <const auto& Table>
void write_tagged(JsonWriter& w, const RecordOf<Table>& u) {
  static constexpr auto kWriters =
      detail::alternative_writers<Table>(detail::AlternativeIndices<Table>{});
  w.begin_object();
  w.key(Table.tag_key);
  kWriters[(u.*Table.value).index()](w, u);
  w.end_object();
}

namespace codec {

// A record of a table, as a field of another record or an element of a list.
template <const auto& Table>
struct Record {
  using Value = RecordOf<Table>;
  static Result<Value, JsonError> read(const JsonValue& v) { return read_record<Table>(v); }
  static void write(JsonWriter& w, const Value& r) { write_record<Table>(w, r); }
};
template <const auto& Table>
inline constexpr Record<Table> record{};

// A tagged union of a table, likewise.
template <const auto& Table>
struct Tagged {
  using Value = RecordOf<Table>;
  static Result<Value, JsonError> read(const JsonValue& v) { return read_tagged<Table>(v); }
  static void write(JsonWriter& w, const Value& u) { write_tagged<Table>(w, u); }
};
template <const auto& Table>
inline constexpr Tagged<Table> tagged{};

}  // namespace codec

}  // namespace tarvo::json
