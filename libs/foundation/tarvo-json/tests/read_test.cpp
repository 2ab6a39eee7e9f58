// The shared reading rules: records in object and array form, tagged unions,
// name choices, typed values, numbers and the exact texts of their faults.
// The fixtures are small records shaped like those of the project file.

#include "tarvo/json/read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace tarvo::json {
namespace {

using Reader = std::function<Result<std::string, JsonError>(const JsonValue&)>;

// Parses text, runs the reader; "ok: {summary}" or the error's text.
std::string run(const Reader& reader, const std::string& text) {
  // Parse failures are prefixed "parse: " so a table row can tell a syntax fault from a reader
  // fault.
  auto tree = parse_json_value(text);
  if (!tree) return "parse: " + tree.error().text();
  auto r = reader(*tree);
  if (!r) {
    // Reader errors come from the tree rather than the text, so they carry no position. With line
    // and column 0, text() is the bare message that the tables compare.
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_EQ(r.error().column, 0u);
    return r.error().text();
  }
  return "ok: " + *r;
}

// One table row: the JSON input, and the expected run() result, either "ok: " plus the reader's
// summary or the error text.
struct Case {
  std::string text;
  std::string expected;
};

// Each row's input is streamed into the failure message so a mismatch names the row.
void check_table(const Reader& reader, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(run(reader, c.text), c.expected) << c.text;
}

// ---- a window-like record --------------------------------------------------

constexpr std::string_view kAreas[] = {"coils", "discrete_inputs", "holding_registers",
                                       "input_registers"};
// The second member marks a field as defaulted: unit_id may be absent in either form, while the
// other four are required. Field indices follow this order, and they are what the callback in
// read_window receives.
constexpr FieldSpec kWindowFields[] = {
    {"id"}, {"area"}, {"unit_id", true}, {"address"}, {"quantity"}};
// The record name appears in type and length errors, as in "expected struct WindowDef".
constexpr RecordSpec kWindow{"WindowDef", kWindowFields};

// area holds an index into kAreas rather than the name. unit_id stays empty when its member is
// missing or null.
struct Window {
  std::string id;
  std::size_t area = 0;
  std::optional<std::uint8_t> unit_id;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
};

Result<std::string, JsonError> read_window(const JsonValue& v) {
  Window w;
  // read_record calls the callback for each field it finds, passing that field's index in
  // kWindowFields. into stores a successful result in its target or returns the error, which
  // becomes read_record's error. Members not in the spec, such as "other", never reach the
  // callback.
  auto r = read_record(v, kWindow,
                       [&](std::size_t field, const JsonValue& f) -> Result<void, JsonError> {
                         switch (field) {
                           case 0:
                             return into(w.id, read_string(f));
                           case 1:
                             return into(w.area, read_name_choice(f, kAreas));
                           case 2:
                             // read_optional turns null into an empty optional, so "unit_id": null
                             // reads the same as an absent member.
                             return into(w.unit_id, read_optional(f, read_u8));
                           case 3:
                             return into(w.address, read_u16(f));
                           default:
                             return into(w.quantity, read_u16(f));
                         }
                       });
  if (!r) return tarvo::unexpected(r.error());
  // Prints "-" for an empty unit_id so the tables can tell an absent value from a present one.
  return fmt::format("{} {} {} {} {}", w.id, kAreas[w.area],
                     w.unit_id ? std::to_string(*w.unit_id) : "-", w.address, w.quantity);
}

// In array form elements map to fields by position. A short array reports as its length the index
// of the first required field it lacks: ["w", "coils"] stops at unit_id, which is defaulted, so
// the next required field, address at index 3, gives "invalid length 3". A long array is refused
// only after all five fields were read, so a bad fifth element is reported instead of the extra
// sixth.
TEST(JsonReadRecord, ObjectAndArrayForms) {
  check_table(
      read_window,
      {
          {R"({"id": "w", "area": "coils", "address": 1, "quantity": 2})", "ok: w coils - 1 2"},
          {R"({"quantity": 2, "other": [1, {}], "address": 1, "unit_id": 7, "area": "coils", "id": "w"})",
           "ok: w coils 7 1 2"},
          {R"({"id": "w", "area": "coils", "unit_id": null, "address": 1, "quantity": 2})",
           "ok: w coils - 1 2"},
          {R"(["w", "coils", 3, 1, 2])", "ok: w coils 3 1 2"},
          // Missing fields come in field order, after all members were read.
          {R"({"quantity": 2, "address": 1})", "missing field `id`"},
          {R"({"id": "w", "area": "coils"})", "missing field `address`"},
          {R"({"id": "w", "area": "coils", "address": 1})", "missing field `quantity`"},
          // Array form: too short, with the defaulted unit_id skipped over.
          {"[]", "invalid length 0, expected struct WindowDef with 5 elements"},
          {R"(["w", "coils"])", "invalid length 3, expected struct WindowDef with 5 elements"},
          {R"(["w", "coils", null, 1])",
           "invalid length 4, expected struct WindowDef with 5 elements"},
          // Too long: reported only after every field was read.
          {R"(["w", "coils", null, 1, 2, 3])",
           "invalid length 6, expected fewer elements in array"},
          {R"(["w", "coils", null, 1, "x", 3])", "invalid type: string \"x\", expected u16"},
          {"5", "invalid type: integer `5`, expected struct WindowDef"},
          {"null", "invalid type: null, expected struct WindowDef"},
          {R"("w")", "invalid type: string \"w\", expected struct WindowDef"},
          // Members are visited in byte order of their keys: "area" before "id".
          {R"({"id": 5, "area": "bad", "address": 1, "quantity": 2})",
           "unknown variant `bad`, expected one of `coils`, `discrete_inputs`, "
           "`holding_registers`, "
           "`input_registers`"},
          {R"({"id": 5, "area": "coils", "address": 1, "quantity": 2})",
           "invalid type: integer `5`, expected a string"},
      });
}

// With every field defaulted, an empty object, an empty array or any prefix of the array is
// accepted. Fields not given keep the values the reader set beforehand, here 10 and 20.
TEST(JsonReadRecord, AllDefaultedRecordTakesAnyPrefix) {
  static constexpr FieldSpec fields[] = {{"a", true}, {"b", true}};
  static constexpr RecordSpec spec{"FaultProfile", fields};
  const Reader reader = [&](const JsonValue& v) -> Result<std::string, JsonError> {
    std::uint64_t a = 10, b = 20;
    auto r = read_record(v, spec, [&](std::size_t f, const JsonValue& x) {
      return f == 0 ? into(a, read_u64(x)) : into(b, read_u64(x));
    });
    if (!r) return tarvo::unexpected(r.error());
    return fmt::format("{} {}", a, b);
  };
  check_table(reader, {
                          {"{}", "ok: 10 20"},
                          {"[]", "ok: 10 20"},
                          {"[1]", "ok: 1 20"},
                          {R"({"b": 2})", "ok: 10 2"},
                          {"[1, 2, 3]", "invalid length 3, expected fewer elements in array"},
                          {"true", "invalid type: boolean `true`, expected struct FaultProfile"},
                      });
}

// ---- name choices ----------------------------------------------------------

TEST(JsonReadNameChoice, StringOrOneKeyObject) {
  constexpr std::string_view modes[] = {"full", "custom"};
  // The outer lambda returns a reader for one nesting mode. nesting is captured by value because
  // the returned lambda outlives the call that made it, while modes lives for the whole test.
  const auto reader = [&](Nesting nesting) {
    return [&, nesting](const JsonValue& v) -> Result<std::string, JsonError> {
      auto r = read_name_choice(v, modes, nesting);
      if (!r) return tarvo::unexpected(r.error());
      return std::string(modes[*r]);
    };
  };
  // With Plain nesting a choice is either a bare string or a one-key object whose value is null.
  // The name is checked before its value, and numbers, null and arrays are all type errors.
  check_table(reader(Nesting::Plain),
              {
                  {R"("custom")", "ok: custom"},
                  {R"({"full": null})", "ok: full"},
                  {R"("Full")", "unknown variant `Full`, expected `full` or `custom`"},
                  {R"({"Full": null})", "unknown variant `Full`, expected `full` or `custom`"},
                  // The name is looked at before the value beside it.
                  {R"({"Full": 1})", "unknown variant `Full`, expected `full` or `custom`"},
                  {R"({"full": 1})", "invalid type: integer `1`, expected unit"},
                  {R"({"full": {}})", "invalid type: map, expected unit"},
                  {R"({"full": null, "custom": null})",
                   "invalid value: map, expected map with a single key"},
                  {"{}", "invalid value: map, expected map with a single key"},
                  {"1", "invalid type: integer `1`, expected string or map"},
                  {"null", "invalid type: null, expected string or map"},
                  {"[\"full\"]", "invalid type: sequence, expected string or map"},
              });
  // With TaggedContent the value beside the name may also be an empty object, but a non-empty one
  // is still refused.
  check_table(reader(Nesting::TaggedContent),
              {
                  {R"({"full": {}})", "ok: full"},
                  {R"({"full": {"x": 1}})", "invalid type: map, expected unit"},
                  {R"({"custom": null})", "ok: custom"},
              });
  constexpr std::string_view one[] = {"only"};
  // With a single choice the message names it alone. Two choices read "`a` or `b`", and more than
  // two read "one of" followed by a comma-separated list, as in the area and kinds tables.
  auto r = read_name_choice(JsonValue("x"), one);
  EXPECT_EQ(r.error().text(), "unknown variant `x`, expected `only`");
}

// ---- tagged unions ---------------------------------------------------------

constexpr FieldSpec kTcpFields[] = {{"port"}};
constexpr FieldSpec kSerialFields[] = {{"uri"}, {"mode"}, {"baud_rate"}};
// Each variant gives the tag value, the name used in messages such as "SlaveConnection::Tcp", and
// its field list.
constexpr VariantSpec kConnectionVariants[] = {{"tcp", "Tcp", kTcpFields},
                                               {"serial", "Serial", kSerialFields}};
// "type" is the key that holds the tag in object form; in array form the tag is the first element.
constexpr TaggedUnionSpec kConnection{"SlaveConnection", "type", kConnectionVariants};
constexpr std::string_view kSerialModes[] = {"rtu", "ascii"};

Result<std::string, JsonError> read_connection(const JsonValue& v) {
  // read_tag runs first: it finds the tag and picks the variant. read_variant then reads only that
  // variant's fields from the value, which is why it takes the result read_tag returned.
  auto tag = read_tag(v, kConnection);
  if (!tag) return tarvo::unexpected(tag.error());
  if (tag->variant == 0) {
    std::uint16_t port = 0;
    auto r = read_variant(*tag,
                          [&](std::size_t, const JsonValue& f) { return into(port, read_u16(f)); });
    if (!r) return tarvo::unexpected(r.error());
    return fmt::format("tcp {}", port);
  }
  std::string uri;
  std::size_t mode = 0;
  std::uint32_t baud = 0;
  auto r =
      read_variant(*tag, [&](std::size_t field, const JsonValue& f) -> Result<void, JsonError> {
        switch (field) {
          case 0:
            return into(uri, read_string(f));
          case 1:
            // The serial mode is a name choice read with TaggedContent nesting, which is why
            // {"ascii": {}} is accepted.
            return into(mode, read_name_choice(f, kSerialModes, Nesting::TaggedContent));
          default:
            return into(baud, read_u32(f));
        }
      });
  if (!r) return tarvo::unexpected(r.error());
  return fmt::format("serial {} {} {}", uri, kSerialModes[mode], baud);
}

// In object form, members that belong only to the other variant are ignored, as "uri" with tcp and
// "port" with serial show. The tag is checked before any field, even when a member placed before
// it is bad.
TEST(JsonReadTaggedUnion, ObjectForm) {
  check_table(
      read_connection,
      {
          {R"({"type": "tcp", "port": 502})", "ok: tcp 502"},
          {R"({"port": 502, "type": "tcp", "uri": 5})", "ok: tcp 502"},
          {R"({"baud_rate": 9600, "mode": {"ascii": {}}, "port": "x", "uri": "serial:///dev/ttyS0", "type": "serial"})",
           "ok: serial serial:///dev/ttyS0 ascii 9600"},
          {R"({"port": 502})", "missing field `type`"},
          {"{}", "missing field `type`"},
          {R"({"type": "TCP", "port": 502})", "unknown variant `TCP`, expected `tcp` or `serial`"},
          // The tag is read first even when a member before it is bad.
          {R"({"port": "x", "type": "udp"})", "unknown variant `udp`, expected `tcp` or `serial`"},
          {R"({"type": 0, "port": 502})", "invalid type: integer `0`, expected variant identifier"},
          {R"({"type": null})", "invalid type: null, expected variant identifier"},
          {R"({"type": "tcp"})", "missing field `port`"},
          {R"({"type": "serial", "baud_rate": 1})", "missing field `uri`"},
          {R"({"type": "serial", "uri": "u", "baud_rate": 1})", "missing field `mode`"},
          {R"({"type": "tcp", "port": 70000})", "invalid value: integer `70000`, expected u16"},
          {R"({"type": "serial", "uri": "u", "mode": {"rtu": 1}, "baud_rate": 1})",
           "invalid type: integer `1`, expected unit"},
          {R"("tcp")",
           "invalid type: string \"tcp\", expected internally tagged enum SlaveConnection"},
          {"502", "invalid type: integer `502`, expected internally tagged enum SlaveConnection"},
          {"null", "invalid type: null, expected internally tagged enum SlaveConnection"},
      });
}

// Array-form lengths count only the elements after the tag: ["tcp"] has 0 of Tcp's 1 field, and
// ["tcp", 502, 1] has 2 where 1 is expected. An empty array lacks the tag itself, so "type" is
// reported missing.
TEST(JsonReadTaggedUnion, ArrayForm) {
  check_table(
      read_connection,
      {
          {R"(["tcp", 502])", "ok: tcp 502"},
          {R"(["serial", "u", "rtu", 9600])", "ok: serial u rtu 9600"},
          {"[]", "missing field `type`"},
          {R"([5, 502])", "invalid type: integer `5`, expected variant identifier"},
          {R"(["tcp"])",
           "invalid length 0, expected struct variant SlaveConnection::Tcp with 1 element"},
          {R"(["serial", "u"])",
           "invalid length 1, expected struct variant SlaveConnection::Serial with 3 elements"},
          {R"(["tcp", 502, 1])", "invalid length 2, expected 1 element in sequence"},
          {R"(["serial", "u", "rtu", 9600, null])",
           "invalid length 4, expected 3 elements in sequence"},
          {R"(["tcp", 502.0, 1])", "invalid type: floating point `502.0`, expected u16"},
      });
}

TEST(JsonReadTaggedUnion, VariantWithoutFields) {
  static constexpr FieldSpec fixed_fields[] = {{"unit_id"}};
  // "any" has an empty field list, so read_variant never calls the callback for it and the stray
  // "unit_id" member below is not read.
  static constexpr VariantSpec variants[] = {{"any", "Any", {}}, {"fixed", "Fixed", fixed_fields}};
  static constexpr TaggedUnionSpec unit{"UnitMode", "mode", variants};
  const Reader reader = [&](const JsonValue& v) -> Result<std::string, JsonError> {
    auto tag = read_tag(v, unit);
    if (!tag) return tarvo::unexpected(tag.error());
    std::uint8_t id = 0;
    auto r =
        read_variant(*tag, [&](std::size_t, const JsonValue& f) { return into(id, read_u8(f)); });
    if (!r) return tarvo::unexpected(r.error());
    // id stays 0 for "any", so the summary prints it only for "fixed".
    return tag->variant == 0 ? std::string("any") : fmt::format("fixed {}", id);
  };
  check_table(
      reader,
      {
          {R"({"mode": "any", "unit_id": "not looked at"})", "ok: any"},
          {R"(["any"])", "ok: any"},
          {R"(["any", 5])", "invalid length 1, expected 0 elements in sequence"},
          {R"({"unit_id": 7, "mode": "fixed"})", "ok: fixed 7"},
          {R"({"mode": "fixed", "unit_id": 256})", "invalid value: integer `256`, expected u8"},
          {R"(["fixed"])",
           "invalid length 0, expected struct variant UnitMode::Fixed with 1 element"},
          {R"({"mode": "Any"})", "unknown variant `Any`, expected `any` or `fixed`"},
      });
}

// ---- typed one-key values --------------------------------------------------

TEST(JsonReadNewtypeChoice, OneKeyObjectWithPayload) {
  constexpr std::string_view kinds[] = {"Bool", "I16", "U16", "I32", "U32",
                                        "F32",  "I64", "U64", "F64", "String"};
  const Reader reader = [&](const JsonValue& v) -> Result<std::string, JsonError> {
    // read_newtype_choice requires a one-key object. A bare string that names a known variant is
    // refused as a unit variant, while an unknown name is reported as unknown in either form.
    // r->payload points at the value beside the key, which is re-written compactly for the
    // summary.
    auto r = read_newtype_choice(v, kinds);
    if (!r) return tarvo::unexpected(r.error());
    return fmt::format("{} {}", kinds[r->variant], to_compact_json(*r->payload));
  };
  check_table(reader,
              {
                  {R"({"U16": 5})", "ok: U16 5"},
                  {R"({"String": ""})", "ok: String \"\""},
                  {R"({"U16": 5, "I16": 5})", "invalid value: map, expected map with a single key"},
                  {"{}", "invalid value: map, expected map with a single key"},
                  {R"("Bool")", "invalid type: unit variant, expected newtype variant"},
                  {R"("bool")",
                   "unknown variant `bool`, expected one of `Bool`, `I16`, `U16`, `I32`, `U32`, "
                   "`F32`, `I64`, `U64`, `F64`, `String`"},
                  {R"({"u16": 5})",
                   "unknown variant `u16`, expected one of `Bool`, `I16`, `U16`, `I32`, "
                   "`U32`, `F32`, `I64`, `U64`, `F64`, `String`"},
                  {"5", "invalid type: integer `5`, expected string or map"},
                  {"[]", "invalid type: sequence, expected string or map"},
              });
}

// ---- scalars ---------------------------------------------------------------

template <class F>
Reader scalar(F read) {
  // Formats the read result according to its type, so floats print through the same format_f32 and
  // format_f64 as the writer, and strings print without quotes.
  return [read](const JsonValue& v) -> Result<std::string, JsonError> {
    auto r = read(v);
    if (!r) return tarvo::unexpected(r.error());
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
      return *r;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, float>) {
      return format_f32(*r);
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, double>) {
      return format_f64(*r);
    } else {
      return fmt::format("{}", *r);
    }
  };
}

TEST(JsonReadScalars, IntegerWidths) {
  // Integers out of range are "invalid value". Any Float is "invalid type", even an integral one
  // such as 502.0, or 5e2, which parses as Float 500.0.
  check_table(scalar(read_u16), {
                                    {"65535", "ok: 65535"},
                                    {"65536", "invalid value: integer `65536`, expected u16"},
                                    {"-1", "invalid value: integer `-1`, expected u16"},
                                    {"502.0", "invalid type: floating point `502.0`, expected u16"},
                                    {"5e2", "invalid type: floating point `500.0`, expected u16"},
                                    {R"("502")", "invalid type: string \"502\", expected u16"},
                                    {"null", "invalid type: null, expected u16"},
                                    {"true", "invalid type: boolean `true`, expected u16"},
                                    {"{}", "invalid type: map, expected u16"},
                                });
  check_table(scalar(read_u8),
              {{"255", "ok: 255"}, {"256", "invalid value: integer `256`, expected u8"}});
  check_table(scalar(read_u32),
              {{"4294967296", "invalid value: integer `4294967296`, expected u32"}});
  // 2^64 does not fit uint64, so the parser makes it a Float and read_u64 reports a type error
  // rather than a range error.
  check_table(scalar(read_u64),
              {
                  {"18446744073709551615", "ok: 18446744073709551615"},
                  {"-1", "invalid value: integer `-1`, expected u64"},
                  {"18446744073709551616",
                   "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
              });
  check_table(scalar(read_i16), {
                                    {"-32768", "ok: -32768"},
                                    {"-32769", "invalid value: integer `-32769`, expected i16"},
                                    {"32768", "invalid value: integer `32768`, expected i16"},
                                    {"1.5", "invalid type: floating point `1.5`, expected i16"},
                                });
  check_table(scalar(read_i32),
              {{"-2147483649", "invalid value: integer `-2147483649`, expected i32"}});
  // "-0" parses as Float, so read_i64 refuses it as floating point -0.0.
  check_table(scalar(read_i64), {
                                    {"-9223372036854775808", "ok: -9223372036854775808"},
                                    {"9223372036854775807", "ok: 9223372036854775807"},
                                    {"9223372036854775808",
                                     "invalid value: integer `9223372036854775808`, expected i64"},
                                    {"1.0", "invalid type: floating point `1.0`, expected i64"},
                                    {"-0", "invalid type: floating point `-0.0`, expected i64"},
                                });
}

TEST(JsonReadScalars, FloatsBoolsStringsLists) {
  // Integers are widened to f64 and printed with ".0" by format_f64.
  check_table(scalar(read_f64), {
                                    {"3", "ok: 3.0"},
                                    {"-3", "ok: -3.0"},
                                    {"0.25", "ok: 0.25"},
                                    {R"("0.5")", "invalid type: string \"0.5\", expected f64"},
                                    {"null", "invalid type: null, expected f64"},
                                });
  check_table(scalar(read_bool),
              {{"false", "ok: false"}, {"1", "invalid type: integer `1`, expected a boolean"}});
  check_table(scalar(read_string),
              {{R"("")", "ok: "}, {"5", "invalid type: integer `5`, expected a string"}});
  const Reader list = [](const JsonValue& v) -> Result<std::string, JsonError> {
    // read_list applies read_u8 to each element, and any element's error fails the whole list.
    auto r = read_list(v, read_u8);
    if (!r) return tarvo::unexpected(r.error());
    return std::to_string(r->size());
  };
  check_table(list, {{"[]", "ok: 0"},
                     {"[1, 2]", "ok: 2"},
                     {"[1, 300]", "invalid value: integer `300`, expected u8"},
                     {"null", "invalid type: null, expected a sequence"},
                     {"{}", "invalid type: map, expected a sequence"}});
}

TEST(JsonReadScalars, F32RoundsToNearestAndRefusesValuesBeyondItsRange) {
  // Values that would round to infinity are refused as invalid values. Values too small for a
  // float, such as 1e-50, become 0.0.
  check_table(scalar(read_f32),
              {
                  {"1", "ok: 1.0"},
                  {"0.1", "ok: 0.1"},
                  {"3.4028235e38", "ok: 3.4028235e+38"},
                  // Just below half an ulp above the largest float: still rounds down.
                  {"3.4028235677973362e38", "ok: 3.4028235e+38"},
                  // From there on the value would become an infinity.
                  {"3.4028235677973366e38",
                   "invalid value: floating point `3.4028235677973366e+38`, expected f32"},
                  {"1e39", "invalid value: floating point `1e+39`, expected f32"},
                  {"-1e39", "invalid value: floating point `-1e+39`, expected f32"},
                  {"1e-50", "ok: 0.0"},
                  {"null", "invalid type: null, expected f32"},
                  {R"("1")", "invalid type: string \"1\", expected f32"},
              });
  // Integers round straight to float: through a double, 2^54 + 2^30 + 1
  // would land on a tie and round down to 2^54.
  const std::uint64_t n = (std::uint64_t{1} << 54) + (std::uint64_t{1} << 30) + 1;
  // Float spacing at 2^54 is 2^31, and the value lies just past the midpoint 2^54 + 2^30, so the
  // correct result rounds up to 2^54 + 2^31.
  auto r = read_f32(JsonValue(n));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::ldexp(1.0f, 54) + std::ldexp(1.0f, 31));
}

// ---- descriptions ----------------------------------------------------------

TEST(JsonDescribe, ValuesAsTheyAppearInMessages) {
  // Descriptions name the kind and, for scalars, the value. Floats use the format_f64 layout, so
  // 100.0 keeps its ".0" and 1e16 becomes 1e+16.
  EXPECT_EQ(describe_value(JsonValue()), "null");
  EXPECT_EQ(describe_value(JsonValue(true)), "boolean `true`");
  EXPECT_EQ(describe_value(JsonValue(std::int64_t{-7})), "integer `-7`");
  EXPECT_EQ(describe_value(JsonValue(1e16)), "floating point `1e+16`");
  EXPECT_EQ(describe_value(JsonValue(100.0)), "floating point `100.0`");
  EXPECT_EQ(describe_value(JsonValue(JsonArray{})), "sequence");
  EXPECT_EQ(describe_value(JsonValue::object({})), "map");
  EXPECT_EQ(describe_value(JsonValue(std::string("a\"b\\c\nd\re\tf") + std::string(1, '\0') +
                                     "g\x1b"
                                     "h\x7f\xC2\x85\xE4\xB8\xAD/")),
            "string \"a\\\"b\\\\c\\nd\\re\\tf\\0g\\u{1b}h\\u{7f}\\u{85}\xE4\xB8\xAD/\"");
}

}  // namespace
}  // namespace tarvo::json
