// Record tables: one table of key, member and codec read and written in both
// directions. The fixtures give every field of one type a value of its own,
// so a key paired with the wrong member shows as a wrong value, not as a
// round trip that happens to agree with itself.

#include "tarvo/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::json {
namespace {

struct Ramp {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  std::uint64_t period_ms = 0;
  std::optional<std::string> label;
  bool operator==(const Ramp&) const = default;
};

// min, max and step are required, so a key left out fails the read. period_ms is Defaulted: it
// reads as 0 when absent and is always written. label is Omitted: it reads as nullopt when absent
// and is written only when it holds a value.
constexpr auto kRamp =
    record<Ramp>("Ramp", field("min", &Ramp::min, codec::i64), field("max", &Ramp::max, codec::i64),
                 field("step", &Ramp::step, codec::i64),
                 field("period_ms", &Ramp::period_ms, codec::u64, Presence::Defaulted),
                 field("label", &Ramp::label, codec::nullable(codec::string), Presence::Omitted));

struct Shape {
  struct Dot {
    bool operator==(const Dot&) const = default;
  };
  struct Line {
    std::uint16_t from;
    std::uint16_t to;
    bool operator==(const Line&) const = default;
  };
  std::variant<Dot, Line> value;
  bool operator==(const Shape&) const = default;
};

// The tag sits under "kind" next to the alternative's own fields, so a Line writes as
// {"kind":"line","from":…,"to":…}. Dot has no fields and writes as {"kind":"dot"} alone.
constexpr auto kShape = tagged_union<Shape>(
    "Shape", "kind", &Shape::value, alternative<Shape::Dot>("dot", "Dot"),
    alternative<Shape::Line>("line", "Line", field("from", &Shape::Line::from, codec::u16),
                             field("to", &Shape::Line::to, codec::u16)));

struct Drawing {
  std::string name;
  std::vector<Ramp> ramps;
  std::optional<Shape> shape;
  bool operator==(const Drawing&) const = default;
};

// Both Defaulted fields fall back to their empty values when absent: an empty list and nullopt.
// They are still written, as [] and null.
constexpr auto kDrawing = record<Drawing>(
    "Drawing", field("name", &Drawing::name, codec::string),
    field("ramps", &Drawing::ramps, codec::list(codec::record<kRamp>), Presence::Defaulted),
    field("shape", &Drawing::shape, codec::nullable(codec::tagged<kShape>), Presence::Defaulted));

// A fixture that is not valid JSON fails here through EXPECT_TRUE, so it cannot pass for a record
// error. Shape is the one tagged union among the tables, so it goes through read_tagged.
template <const auto& Table>
Result<RecordOf<Table>, JsonError> read_text(std::string_view text) {
  auto tree = parse_json_value(text);
  EXPECT_TRUE(tree) << text;
  if (!tree) return tarvo::unexpected(tree.error());
  if constexpr (std::is_same_v<RecordOf<Table>, Shape>) {
    return read_tagged<Table>(*tree);
  } else {
    return read_record<Table>(*tree);
  }
}

// Compact layout emits no whitespace, so the output can be compared byte for byte with the
// expected text.
template <const auto& Table>
std::string write_compact(const RecordOf<Table>& r) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  if constexpr (std::is_same_v<RecordOf<Table>, Shape>) {
    write_tagged<Table>(w, r);
  } else {
    write_record<Table>(w, r);
  }
  return out;
}

TEST(JsonRecordTable, EachKeyReadsAndWritesItsOwnMember) {
  const std::string text = R"({"min":-3,"max":7,"step":2,"period_ms":500,"label":"up"})";
  const Ramp expected{.min = -3, .max = 7, .step = 2, .period_ms = 500, .label = "up"};
  auto ramp = read_text<kRamp>(text);
  ASSERT_TRUE(ramp) << ramp.error().text();
  EXPECT_EQ(*ramp, expected);
  EXPECT_EQ(write_compact<kRamp>(expected), text);

  // The array form follows the table's order.
  auto from_array = read_text<kRamp>(R"([-3, 7, 2, 500, "up"])");
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, expected);

  const Shape line{Shape::Line{.from = 4, .to = 9}};
  // The tag is read wherever it sits in the object. Writing puts it first and then the fields in
  // table order, whatever order they were read in.
  auto shape = read_text<kShape>(R"({"to":9,"kind":"line","from":4})");
  ASSERT_TRUE(shape) << shape.error().text();
  EXPECT_EQ(*shape, line);
  EXPECT_EQ(write_compact<kShape>(line), R"({"kind":"line","from":4,"to":9})");
}

TEST(JsonRecordTable, DefaultsAndLeftOutFields) {
  // The keys come out of table order, and both optional fields are absent.
  auto ramp = read_text<kRamp>(R"({"step":1,"max":2,"min":0})");
  ASSERT_TRUE(ramp) << ramp.error().text();
  EXPECT_EQ(*ramp, (Ramp{.min = 0, .max = 2, .step = 1, .period_ms = 0, .label = std::nullopt}));
  // A defaulted field is always written, an omitted one only when present.
  EXPECT_EQ(write_compact<kRamp>(*ramp), R"({"min":0,"max":2,"step":1,"period_ms":0})");

  auto missing = read_text<kRamp>(R"({"min":0,"step":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `max`");
  // The length check counts all five fields of the table, including the Defaulted and Omitted
  // ones. So "[0]" fails as 1 of 5 elements even though the last two could default.
  auto short_array = read_text<kRamp>("[0]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().text(), "invalid length 1, expected struct Ramp with 5 elements");
  // A JSON string holding a number is not converted; the i64 codec accepts only a number.
  auto wrong_type = read_text<kRamp>(R"({"min":0,"max":"2","step":1})");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().text(), "invalid type: string \"2\", expected i64");
}

TEST(JsonRecordTable, NestedRecordsListsAndUnions) {
  // Both labels are nullopt, so the expected text carries no "label" key.
  const Drawing drawing{
      .name = "d",
      .ramps = {Ramp{.min = 1, .max = 2, .step = 3, .period_ms = 4, .label = std::nullopt},
                Ramp{.min = 5, .max = 6, .step = 7, .period_ms = 8, .label = std::nullopt}},
      .shape = Shape{Shape::Dot{}}};
  const std::string text = R"({"name":"d","ramps":[{"min":1,"max":2,"step":3,"period_ms":4},)"
                           R"({"min":5,"max":6,"step":7,"period_ms":8}],"shape":{"kind":"dot"}})";
  EXPECT_EQ(write_compact<kDrawing>(drawing), text);
  auto back = read_text<kDrawing>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, drawing);

  // Only the required name is given; ramps and shape take their defaults.
  auto bare = read_text<kDrawing>(R"({"name":"e"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(*bare, (Drawing{.name = "e", .ramps = {}, .shape = std::nullopt}));
  EXPECT_EQ(write_compact<kDrawing>(*bare), R"({"name":"e","ramps":[],"shape":null})");

  // The read fails when an unknown tag turns up inside a nested optional field.
  auto unknown = read_text<kDrawing>(R"({"name":"e","shape":{"kind":"arc"}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown variant `arc`, expected `dot` or `line`");
  // In the array form the tag comes first and is not counted in the length. ["line", 1] gives Line
  // one of its two fields, so the error reports length 1 against 2.
  auto short_line = read_text<kShape>(R"(["line", 1])");
  ASSERT_FALSE(short_line);
  EXPECT_EQ(short_line.error().text(),
            "invalid length 1, expected struct variant Shape::Line with 2 elements");
}

}  // namespace
}  // namespace tarvo::json
