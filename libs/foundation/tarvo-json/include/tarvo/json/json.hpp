#pragma once
// The JSON tree of the project file and of the application's commands, its
// parser, and the writers (pretty for the project file, compact for commands
// and events).
//
// Our own code rather than a packaged library: the project file needs exact
// error texts with positions, a nesting limit, last-wins duplicate keys,
// members in byte order of their keys, three classes of numbers and a fixed
// number layout. Numbers go through std::to_chars/std::from_chars only, so
// the locale never matters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo/core/result.hpp"

namespace tarvo::json {

// The error of parsing, reading and writing JSON. Errors of parsing carry the
// 1-based line and the column (bytes of that line up to and including the
// character at which the fault was found); errors of turning a tree into
// records carry no position (line and column 0).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message alone without a position, else "{} at line {} column {}".
  std::string text() const;

  bool operator==(const JsonError&) const = default;
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members in ascending byte order of their keys; keys are unique.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// One node of a parsed tree. Numbers keep the class they were written in:
// unsigned integer (no fraction or exponent, not negative, at most 2^64-1),
// signed integer (no fraction or exponent, negative, at least -2^63), float
// (everything else, "-0" included).
class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  // Explicit, so that a text or a flag never turns into a tree by accident.
  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(std::uint64_t u) : v_(u) {}
  // A negative value is a signed integer; zero and above are unsigned, as
  // the parser would classify the same digits.
  explicit JsonValue(std::int64_t i);
  explicit JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(const char* s) : v_(std::string(s)) {}
  explicit JsonValue(JsonArray a) : v_(std::move(a)) {}
  // Sorts the members by key; of repeated keys the last one stays.
  static JsonValue object(JsonObject members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Each gives nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }

  // The member with this key of an object, or nullptr (also for non-objects).
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);

  // Moves the text of a string value out, leaving the empty string (a whole
  // project handed on without a copy); none for a value of another kind.
  std::optional<std::string> take_string();

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
};

// Parses the whole text into a tree. Faults carry line and column; nesting
// deeper than 127 arrays/objects is "recursion limit exceeded"; a repeated
// key keeps its last value.
Result<JsonValue, JsonError> parse_json_value(std::string_view text);

// Number and string forms shared by the writers and by error descriptions.
//
// A 64-bit float: shortest round-trip digits, plain for decimal exponents
// -5..15 (always with a point: 25.0, 0.00012), otherwise exponent notation
// with an explicit sign (1e+16, 1.5e-7); non-finite values give "null".
std::string format_f64(double v);
// A 32-bit float: its own shortest digits (0.1f gives 0.1), plain for decimal
// exponents -6..12, otherwise as format_f64; non-finite values give "null".
std::string format_f32(float v);
// Appends s as a JSON string literal: \" \\ \b \t \n \f \r, other bytes
// below 0x20 as \u00xx (lower-case hex); everything else unchanged.
void append_json_string(std::string& out, std::string_view s);

enum class JsonLayout : std::uint8_t {
  // Two-space indent, ": " after keys, "{}"/"[]" for empty containers, no
  // trailing newline: the project file.
  Pretty,
  // No white space at all: command results and event payloads.
  Compact,
};

// Appends JSON text to a caller's buffer, member by member, in the order the
// caller writes them (the record writers give the field order). Writing
// cannot fail; the caller keeps the nesting balanced.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object();
//   w.key("port"); w.write_u64(502);
//   w.key("fault"); w.write_null();
//   w.end_object();
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Pretty);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the member's key; the next write is its value
  // (w.key("port").write_u64(502)).
  JsonWriter& key(std::string_view k);

  void write_null();
  void write_bool(bool b);
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f64(double v);  // format_f64
  void write_f32(float v);   // format_f32
  void write_string(std::string_view s);
  // An array of small unsigned numbers, as begin_array(), write_u64() for each
  // and end_array() would write it, only faster: frame bytes are written by
  // the hundred thousand a second.
  void write_byte_array(std::span<const std::uint8_t> bytes);
  // A whole tree (objects in their byte order of keys).
  void write_value(const JsonValue& v);

 private:
  void before_value();
  void open_container(char bracket);
  void close_container(char bracket);

  // Per open container, whether it has an element yet. The first levels are
  // kept in the writer itself: writing an event payload allocates nothing.
  class Nesting {
   public:
    bool empty() const noexcept { return depth_ == 0; }
    std::size_t depth() const noexcept { return depth_; }
    void push() {
      if (depth_ < kShallow) {
        shallow_[depth_] = false;
      } else {
        deep_.push_back(false);
      }
      ++depth_;
    }
    void pop() {
      --depth_;
      if (depth_ >= kShallow) deep_.pop_back();
    }
    bool top_has_elements() const noexcept {
      return depth_ <= kShallow ? shallow_[depth_ - 1] : deep_.back();
    }
    void mark_top() noexcept {
      if (depth_ <= kShallow) {
        shallow_[depth_ - 1] = true;
      } else {
        deep_.back() = true;
      }
    }

   private:
    static constexpr std::size_t kShallow = 16;
    std::array<bool, kShallow> shallow_{};
    std::vector<bool> deep_;  // the levels beyond kShallow
    std::size_t depth_ = 0;
  };

  std::string& out_;
  JsonLayout layout_;
  Nesting nesting_;
  bool after_key_ = false;
};

// Convenience: a whole tree as text.
std::string to_pretty_json(const JsonValue& v);
std::string to_compact_json(const JsonValue& v);

}  // namespace tarvo::json
