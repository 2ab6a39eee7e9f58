// Parsing JSON text into a tree, and writing trees and numbers back.

#include "tarvo/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvo::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // JsonError::text()
};

class JsonSyntaxError : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxError, ReportsMessageAndPosition) {
  const auto& c = GetParam();
  // Each row must fail to parse. The input text is streamed into each assertion's failure message,
  // so a failing row shows which input broke.
  auto r = parse_json_value(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  // Compares through text(), which checks the message, line and column together in the form
  // "message at line L column C".
  EXPECT_EQ(r.error().text(), c.error) << c.text;
}

// Zero-pads keys below 10 to two digits so that the byte order of the keys matches their numeric
// order: "k05" sorts before "k16", whereas unpadded "k10" would sort before "k2".
std::string fmt_key(int k) {
  return "\"k" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\"";
}

// Builds depth opening brackets followed by depth closing ones, e.g. depth 3 gives "[[[]]]", to
// probe the nesting limit.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxError,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   \n  ", "EOF while parsing a value at line 2 column 2"},
        SyntaxCase{"{} {}", "trailing characters at line 1 column 4"},
        SyntaxCase{"1 x", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trUe", "expected ident at line 1 column 3"},
        SyntaxCase{"nulL", "expected ident at line 1 column 4"},
        SyntaxCase{"]", "expected value at line 1 column 1"},
        SyntaxCase{"'a'", "expected value at line 1 column 1"},
        SyntaxCase{"\"\\q\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        SyntaxCase{"\"a\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string"
                   " at line 1 column 3"},
        SyntaxCase{"\"a\\u12\"", "EOF while parsing a string at line 1 column 7"},
        SyntaxCase{"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"[-1.5e309]", "number out of range at line 1 column 9"},
        SyntaxCase{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        SyntaxCase{nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
        SyntaxCase{"{\"a\":" + nested_arrays(127) + "}",
                   "recursion limit exceeded at line 1 column 132"}));

// Paired with the 128-level row of the table: 127 nested arrays is the deepest input that still
// parses.
TEST(JsonParse, NestingUpTo127LevelsIsAccepted) {
  EXPECT_TRUE(parse_json_value(nested_arrays(127)).has_value());
}

// Six members with "port" given twice leave five. The later "port" value 2 replaces the first, and
// members come out sorted by raw bytes, so uppercase "B" (0x42) precedes "a" and "b".
TEST(JsonParse, RepeatedKeyKeepsLastValueAndMembersAreInByteOrder) {
  auto r = parse_json_value(R"({"port": 1, "b": 1, "a": 2, "B": 3, "port": 2, "é": 4})");
  ASSERT_TRUE(r.has_value());
  const JsonObject& obj = *r->as_object();
  ASSERT_EQ(obj.size(), 5u);
  EXPECT_EQ(obj[0].first, "B");
  EXPECT_EQ(obj[1].first, "a");
  EXPECT_EQ(obj[2].first, "b");
  EXPECT_EQ(obj[3].first, "port");
  EXPECT_EQ(obj[4].first, "é");  // bytes 0xC3 0xA9 sort after ASCII
  EXPECT_EQ(*obj[3].second.as_unsigned(), 2u);
  // find returns a pointer into the object's own member storage, and nullptr when the key is
  // absent.
  EXPECT_EQ(r->find("port"), &obj[3].second);
  EXPECT_EQ(r->find("x"), nullptr);
}

// Pins which kind each numeric literal becomes. Integers with no fraction or exponent are Unsigned
// when non-negative and Signed when negative; everything else is Float.
TEST(JsonParse, NumberClasses) {
  using K = JsonValue::Kind;
  struct Case {
    const char* text;
    K kind;
  };
  // Edge cases: "-0" is Float so its sign survives. One past the uint64 maximum, or one below the
  // int64 minimum, falls back to Float instead of failing. "1e-400" underflows to a Float zero,
  // whereas "1e400" in the table is out of range.
  for (const Case& c :
       {Case{"5", K::Unsigned}, Case{"0", K::Unsigned}, Case{"-5", K::Signed},
        Case{"5.0", K::Float}, Case{"5e0", K::Float}, Case{"-0", K::Float},
        Case{"18446744073709551615", K::Unsigned}, Case{"18446744073709551616", K::Float},
        Case{"-9223372036854775808", K::Signed}, Case{"-9223372036854775809", K::Float},
        Case{"1e-400", K::Float}}) {
    auto r = parse_json_value(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(*parse_json_value("18446744073709551615")->as_unsigned(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*parse_json_value("-9223372036854775808")->as_signed(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(*parse_json_value("-0")->as_float()));
  EXPECT_EQ(*parse_json_value("-1e-400")->as_float(), 0.0);
  EXPECT_TRUE(std::signbit(*parse_json_value("-1e-400")->as_float()));
  EXPECT_EQ(*parse_json_value("0.1")->as_float(), 0.1);
  EXPECT_EQ(*parse_json_value("1.7976931348623157e308")->as_float(),
            std::numeric_limits<double>::max());
  // A huge exponent on a zero mantissa still yields 0.0 rather than an out-of-range error.
  EXPECT_EQ(*parse_json_value("0e999999999999")->as_float(), 0.0);
}

TEST(JsonParse, StringEscapesDecodeToUtf8) {
  auto r = parse_json_value(R"("a\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00")");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // Raw UTF-8 and DEL pass through unchanged.
  EXPECT_EQ(*parse_json_value("\"\xE4\xB8\xAD\x7F\"")->as_string(), "\xE4\xB8\xAD\x7F");
}

TEST(JsonParse, ObjectsOfAnySizeAreSortedWithTheLastOfRepeatedKeys) {
  // Small objects, large ones, and objects inside arrays inside objects,
  // each with its keys given backwards and some of them twice.
  for (int members : {1, 2, 5, 16, 17, 40}) {
    std::string text = "[{";
    // Keys are emitted from highest to lowest so the parser has to reorder them, and every key
    // divisible by 3 is given a second time with 100 added. With 5 members the order is k04, k03,
    // k03 again (103), k02, k01, k00, k00 again (100).
    for (int k = members - 1; k >= 0; --k) {
      text += fmt_key(k) + ":" + std::to_string(k) + ",";
      if (k % 3 == 0) text += fmt_key(k) + ":" + std::to_string(100 + k) + ",";
    }
    // "z" sorts after every "kNN" key, and its inner objects check that sorting also happens
    // inside arrays nested in objects.
    text += R"("z":[{"b":1,"a":2},{"a":3}]}])";
    auto r = parse_json_value(text);
    ASSERT_TRUE(r.has_value()) << text;
    std::string want = "[{";
    for (int k = 0; k < members; ++k) {
      // The expected text lists keys in ascending order with the later value for repeated ones.
      // For 5 members that is k00:100, k01:1, k02:2, k03:103, k04:4.
      want += fmt_key(k) + ":" + std::to_string(k % 3 == 0 ? 100 + k : k) + ",";
    }
    want += R"("z":[{"a":2,"b":1},{"a":3}]}])";
    EXPECT_EQ(to_compact_json(*r), want) << members << " members";
  }
}

TEST(JsonStrings, LongTextsWithEscapesRoundTrip) {
  // A whole project inside a call: long, and escaped every few bytes.
  std::string text;
  // Grows the text to at least 200000 bytes, repeating newlines, tabs, quotes, raw UTF-8, control
  // bytes, a backslash and a slash, so escaping is exercised every few bytes.
  for (int i = 0; text.size() < 200000; ++i) {
    text += "{\n  \"point\": " + std::to_string(i) + ",\t\"\xE4\xB8\xAD\" \x01\x1f\\/";
  }
  std::string literal;
  append_json_string(literal, text);
  std::string piecewise = "\"";
  // Escapes each byte on its own and strips that result's quotes with substr(1, size - 2).
  // Equality with the whole-text result shows that escaping each byte does not depend on the bytes
  // around it.
  for (char c : text) {
    std::string one;
    append_json_string(one, std::string_view(&c, 1));
    piecewise += one.substr(1, one.size() - 2);
  }
  piecewise += '"';
  EXPECT_EQ(literal, piecewise);
  // Appended after what a buffer holds already, as a writer does.
  std::string after = "{\"v\":";
  // Appending must keep what the buffer already held and add the quoted text directly after it.
  append_json_string(after, text);
  EXPECT_EQ(after, "{\"v\":" + literal);
  auto back = parse_json_value(literal);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->as_string(), text);
  // A fault at the end of a long escaped text is still found where it is.
  auto bad = parse_json_value(literal.substr(0, literal.size() - 1) + "\\q\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid escape");
  EXPECT_EQ(bad.error().line, 1u);
  EXPECT_EQ(bad.error().column, literal.size() + 1);
  // Without its closing quote the literal has literal.size() - 1 characters on its only line, so
  // EOF is reported at that column.
  auto open = parse_json_value(literal.substr(0, literal.size() - 1));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(),
            "EOF while parsing a string at line 1 column " + std::to_string(literal.size() - 1));
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonNumbers, F64Layout) {
  struct Case {
    double v;
    const char* text;
  };
  // Integral values get ".0". Plain decimals are used from 1e-5 up to below 1e16, and exponents
  // outside that range, with no leading zeros in the exponent and "+" for positive ones. Digits
  // are the shortest that read back to the same double, so 0.1 prints "0.1". Infinities and NaN
  // become null.
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{25, "25.0"},
                        Case{100, "100.0"},
                        Case{0, "0.0"},
                        Case{-0.0, "-0.0"},
                        Case{0.5, "0.5"},
                        Case{0.00012, "0.00012"},
                        Case{0.00001, "0.00001"},
                        Case{0.000001, "1e-6"},
                        Case{1e16, "1e+16"},
                        Case{1e15, "1000000000000000.0"},
                        Case{1.5e-7, "1.5e-7"},
                        Case{2.5e300, "2.5e+300"},
                        Case{-2.5, "-2.5"},
                        Case{123456789.125, "123456789.125"},
                        Case{0.1, "0.1"},
                        Case{1.7976931348623157e308, "1.7976931348623157e+308"},
                        Case{5e-324, "5e-324"},
                        Case{-1.25e-5, "-0.0000125"},
                        Case{inf, "null"},
                        Case{-inf, "null"},
                        Case{std::nan(""), "null"}}) {
    EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  }
}

TEST(JsonNumbers, F32LayoutUsesItsOwnDigitsAndBounds) {
  struct Case {
    float v;
    const char* text;
  };
  // Floats have their own bounds: plain decimals from 1e-6 up to below 1e13, exponents otherwise.
  // Digits are the shortest for a float, so 0.1f prints "0.1" although the same value widened to
  // double would need many more digits.
  for (const Case& c :
       {Case{0.1f, "0.1"}, Case{1.0f, "1.0"}, Case{1e13f, "1e+13"}, Case{1e12f, "1000000000000.0"},
        Case{0.000001f, "0.000001"}, Case{1e-7f, "1e-7"}, Case{-0.0f, "-0.0"}, Case{1.5f, "1.5"},
        Case{123456.7f, "123456.7"}, Case{3.4028235e38f, "3.4028235e+38"},
        Case{std::numeric_limits<float>::infinity(), "null"}, Case{std::nanf(""), "null"}}) {
    EXPECT_EQ(format_f32(c.v), c.text) << c.text;
  }
}

TEST(JsonStrings, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  append_json_string(out, "q\" b\\ /\b\f\n\r\t\x07\x1b\x01\x7f\xE4\xB8\xAD");
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0007\\u001b\\u0001\x7f\xE4\xB8\xAD\"");
}

TEST(JsonWriter, PrettyLayout) {
  std::string out;
  // The layout given by default is pretty: two spaces of indent per level, ": " after each key,
  // and empty containers kept on one line as [] and {}.
  JsonWriter w(out);
  w.begin_object();
  w.key("name");
  w.write_string("x");
  w.key("windows");
  w.begin_array();
  w.end_array();
  w.key("unit");
  w.begin_object();
  w.key("mode");
  w.write_string("any");
  w.end_object();
  w.key("list");
  w.begin_array();
  w.write_u64(1);
  w.write_i64(-2);
  w.begin_object();
  w.end_object();
  w.write_f64(0.5);
  w.write_f32(0.1f);
  w.write_bool(false);
  w.write_null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"windows\": [],\n"
            "  \"unit\": {\n"
            "    \"mode\": \"any\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {},\n"
            "    0.5,\n"
            "    0.1,\n"
            "    false,\n"
            "    null\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, CompactKeepsCallerKeyOrder) {
  std::string out;
  // Compact layout writes no whitespace. Keys keep the order in which key() was called, whereas a
  // parsed tree has its members already sorted.
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("z");
  w.write_u64(1);
  w.key("deviceId");
  w.write_string("dev-1");
  w.key("a");
  w.begin_array();
  w.write_f64(100);
  w.begin_array();
  w.end_array();
  w.write_null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"z":1,"deviceId":"dev-1","a":[100.0,[],null]})");
}

// The quick byte array writes exactly what one number at a time writes.
TEST(JsonWriter, ByteArraysAreWrittenAsNumbersOneAtATime) {
  const std::vector<std::vector<std::uint8_t>> arrays = {
      {}, {0}, {255}, {9, 10, 99, 100, 199, 200, 255, 0, 1}};
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    for (const auto& bytes : arrays) {
      std::string quick, slow;
      // Both writers get the same surrounding object with a key before and after the array, so the
      // comparison also covers the commas and indentation around it in both layouts.
      JsonWriter q(quick, layout), s(slow, layout);
      for (auto* w : {&q, &s}) {
        w->begin_object();
        w->key("before");
        w->write_u64(1);
        w->key("bytes");
      }
      // write_byte_array must supply the brackets and separators that begin_array, write_u64 and
      // end_array produce on the slow path.
      q.write_byte_array(bytes);
      s.begin_array();
      for (std::uint8_t b : bytes) s.write_u64(b);
      s.end_array();
      for (auto* w : {&q, &s}) {
        w->key("after");
        w->write_bool(true);
        w->end_object();
      }
      EXPECT_EQ(quick, slow);
    }
  }
  std::string all;
  JsonWriter w(all, JsonLayout::Compact);
  // Every byte value from 0 to 255 in order, parsed back to confirm each is written as its own
  // decimal number.
  std::vector<std::uint8_t> every(256);
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  w.write_byte_array(every);
  auto parsed = parse_json_value(all);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->as_array()->size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(*(*parsed->as_array())[i].as_unsigned(), i);
}

TEST(JsonWriter, TreeRoundTripsThroughBothLayouts) {
  const std::string text =
      R"({"b": [1, -2, 2.5, 1e300, true, null, "s\n\u0007中", {}, []], "a": {"x": {"y": -0.0}}})";
  auto v = parse_json_value(text);
  ASSERT_TRUE(v.has_value());
  // Output in both layouts must parse back to an equal tree and re-write to the same compact text.
  for (const std::string& written : {to_pretty_json(*v), to_compact_json(*v)}) {
    auto again = parse_json_value(written);
    ASSERT_TRUE(again.has_value()) << written;
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_compact_json(*again), to_compact_json(*v));
  }
  // Compact output lists "a" before "b" because the parsed object is sorted, writes 1e300 as
  // 1e+300 and keeps the sign of -0.0.
  EXPECT_EQ(to_compact_json(*v),
            R"({"a":{"x":{"y":-0.0}},"b":[1,-2,2.5,1e+300,true,null,"s\n\u0007中",{},[]]})");
}

// The writer keeps its first levels in place and the deeper ones aside: every
// level on either side, and the way back, still gets its commas and indents.
TEST(JsonWriter, NestingDeeperThanTheLevelsKeptInPlace) {
  std::string text;
  std::string expected_compact;
  const int depth = 40;
  // Each level opens with its index and closes with ",true", so every level has an element before
  // and after its child and needs commas on both sides of it.
  for (int i = 0; i < depth; ++i) {
    text += "[" + std::to_string(i) + ",";
    expected_compact += "[" + std::to_string(i) + ",";
  }
  text += "{}";
  expected_compact += "{}";
  for (int i = 0; i < depth; ++i) {
    text += ",true]";
    expected_compact += ",true]";
  }
  auto v = parse_json_value(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact_json(*v), expected_compact);
  const std::string pretty = to_pretty_json(*v);
  auto again = parse_json_value(pretty);
  ASSERT_TRUE(again.has_value()) << pretty;
  EXPECT_EQ(*again, *v);
  // The innermost object sits 40 levels in (80 spaces), the bracket that
  // closes its array 39 levels in.
  EXPECT_NE(pretty.find("\n" + std::string(80, ' ') + "{},\n" + std::string(80, ' ') + "true\n" +
                        std::string(78, ' ') + "],\n"),
            std::string::npos)
      << pretty;
}

TEST(JsonError, TextCarriesPositionOnlyWhenItHasOne) {
  // Line and column 0 mean "no position", so text() is the bare message; otherwise " at line L
  // column C" is appended.
  EXPECT_EQ((JsonError{"missing field `id`", 0, 0}).text(), "missing field `id`");
  EXPECT_EQ((JsonError{"expected value", 2, 7}).text(), "expected value at line 2 column 7");
}

}  // namespace
}  // namespace tarvo::json
