// JSON tree, parser and writers.
//
// The parser reports each fault at a fixed position: for a character it has
// looked at, the column counts that character; at the end of the text it is
// the length of the last line. Callers (and the page) show these positions,
// so the rules below are deliberate: "error_after" marks the fault just past
// the last consumed byte, "error_at_peek" counts the byte under the cursor.

#include "tarvo/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "tarvo/core/utf8.hpp"

namespace tarvo::json {

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonValue::JsonValue(std::int64_t i) {
  if (i < 0) {
    v_ = i;
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}

namespace {

bool key_less(const std::pair<std::string, JsonValue>& a,
              const std::pair<std::string, JsonValue>& b) {
  return a.first < b.first;  // char_traits<char> compares as unsigned bytes
}

// Sorts members into byte order of keys; of repeated keys the last one in
// the input stays (a stable sort keeps input order among equal keys).
void normalise_members(JsonObject& members) {
  const auto out_of_order = [](const auto& a, const auto& b) { return !key_less(a, b); };
  if (std::adjacent_find(members.begin(), members.end(), out_of_order) == members.end()) {
    return;  // already in order, no key twice
  }
  // The objects of a project file have a handful of members: an insertion
  // sort (stable too) needs no buffer, which a stable_sort allocates anew for
  // every object.
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t k = i; k > 0 && key_less(members[k], members[k - 1]); --k) {
        std::swap(members[k], members[k - 1]);
      }
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

}  // namespace

JsonValue JsonValue::object(JsonObject members) {
  normalise_members(members);
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* obj = as_object();
  if (obj == nullptr) return nullptr;
  auto it = std::lower_bound(obj->begin(), obj->end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it == obj->end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

std::optional<std::string> JsonValue::take_string() {
  std::string* s = std::get_if<std::string>(&v_);
  if (s == nullptr) return std::nullopt;
  return std::exchange(*s, std::string());
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr int kNestingLimit = 128;  // opening the 128th level fails

// The escapes of one character after a backslash, and what each stands for.
struct OneCharacterEscape {
  char escape;
  char stands_for;
};
constexpr OneCharacterEscape kOneCharacterEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
    {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where an unescaped string goes: appended to a string, or written through
// a cursor into room made beforehand (a long string; see parse_long_string).
struct StringSink {
  std::string& out;
  void put(char c) { out += c; }
};
struct CursorSink {
  char*& at;
  void put(char c) { *at++ = c; }
};

template <class Sink>
void append_utf8(Sink& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.put(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.put(static_cast<char>(0xC0 | (cp >> 6)));
    out.put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.put(static_cast<char>(0xE0 | (cp >> 12)));
    out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.put(static_cast<char>(0xF0 | (cp >> 18)));
    out.put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.put(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string whose unescaped text may take this much is written through a
// cursor: the appends of its runs and escapes one by one would cost more
// than the text itself (a whole project inside a call is escaped every few
// bytes).
constexpr std::size_t kLongString = 4096;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JsonValue, JsonError> parse_document() {
    auto v = parse_value();
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) return tarvo::unexpected(error_at_peek("trailing characters"));
    return v;
  }

 private:
  using R = Result<JsonValue, JsonError>;

  JsonError error_at_index(std::size_t k, const char* message) const {
    // Line: 1 + line feeds before k; column: bytes from the line start to k.
    const std::string_view head = s_.substr(0, k);
    const std::size_t nl = head.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    return JsonError{message, 1 + lines, k - line_start};
  }
  // The fault is the byte under the cursor (or the end of the text).
  JsonError error_at_peek(const char* message) const {
    return error_at_index(std::min(i_ + 1, s_.size()), message);
  }
  // The fault is the byte just consumed (or the end of the text).
  JsonError error_after(const char* message) const { return error_at_index(i_, message); }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  R parse_value() {
    skip_ws();
    if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing a value"));
    const char c = s_[i_];
    switch (c) {
      case 'n':
        ++i_;
        if (auto e = parse_ident("ull"); !e) return tarvo::unexpected(e.error());
        return JsonValue{};
      case 't':
        ++i_;
        if (auto e = parse_ident("rue"); !e) return tarvo::unexpected(e.error());
        return JsonValue{true};
      case 'f':
        ++i_;
        if (auto e = parse_ident("alse"); !e) return tarvo::unexpected(e.error());
        return JsonValue{false};
      case '-':
        ++i_;
        return parse_number(false);
      case '"': {
        ++i_;
        std::string str;
        if (auto e = parse_string(str); !e) return tarvo::unexpected(e.error());
        return JsonValue{std::move(str)};
      }
      case '[':
      case '{': {
        if (--remaining_depth_ == 0) {
          return tarvo::unexpected(error_at_peek("recursion limit exceeded"));
        }
        ++i_;
        R r = c == '[' ? parse_array() : parse_object();
        ++remaining_depth_;
        return r;
      }
      default:
        if (is_digit(c)) return parse_number(true);
        return tarvo::unexpected(error_at_peek("expected value"));
    }
  }

  Result<void, JsonError> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return tarvo::unexpected(error_after("EOF while parsing a value"));
      const char got = s_[i_++];
      if (got != expected) return tarvo::unexpected(error_after("expected ident"));
    }
    return {};
  }

  // Elements and members are gathered on the parser's own stacks and moved
  // into a container of their exact size when it closes: one allocation per
  // array or object instead of one per doubling, and a tree no larger than
  // it needs to be (a whole project is a few hundred thousand of them).
  R parse_array() {
    const std::size_t base = items_.size();
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing a list"));
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        JsonArray items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                        std::make_move_iterator(items_.end()));
        items_.resize(base);
        return JsonValue{std::move(items)};
      }
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing a value"));
        if (s_[i_] == ']') return tarvo::unexpected(error_at_peek("trailing comma"));
      } else {
        return tarvo::unexpected(error_at_peek("expected `,` or `]`"));
      }
      auto v = parse_value();
      if (!v) return v;
      items_.push_back(std::move(*v));
    }
  }

  R parse_object() {
    const std::size_t base = members_.size();
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing an object"));
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        JsonObject members(
            std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
            std::make_move_iterator(members_.end()));
        members_.resize(base);
        return JsonValue::object(std::move(members));
      }
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing a value"));
        c = s_[i_];
        if (c == '}') return tarvo::unexpected(error_at_peek("trailing comma"));
      } else {
        return tarvo::unexpected(error_at_peek("expected `,` or `}`"));
      }
      if (c != '"') return tarvo::unexpected(error_at_peek("key must be a string"));
      ++i_;
      std::string key;
      if (auto e = parse_string(key); !e) return tarvo::unexpected(e.error());
      skip_ws();
      if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing an object"));
      if (s_[i_] != ':') return tarvo::unexpected(error_at_peek("expected `:`"));
      ++i_;
      auto v = parse_value();
      if (!v) return v;
      members_.emplace_back(std::move(key), std::move(*v));
    }
  }

  // How many bytes from the cursor (inside a string) to its closing quote,
  // or to the end of the text: at least as many as the rest unescapes to.
  std::size_t raw_rest() const {
    std::size_t k = i_;
    while (k < s_.size()) {
      const char c = s_[k];
      if (c == '"') break;
      k += c == '\\' ? 2 : 1;
    }
    return std::min(k, s_.size()) - i_;
  }

  // The cursor stands after the opening quote.
  Result<void, JsonError> parse_string(std::string& out) {
    const std::size_t string_start = i_;
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return tarvo::unexpected(error_after("EOF while parsing a string"));
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!tarvo::core::is_valid_utf8(out))
          return tarvo::unexpected(error_after("invalid unicode code point"));
        return {};
      }
      if (c == '\\') {
        // A text with escapes is unescaped into room for all that is left of
        // it, not grown run by run.
        if (start == string_start) {
          const std::size_t bound = i_ - start + raw_rest();
          if (bound >= kLongString) return parse_long_string(out, start, bound);
          out.reserve(bound);
        }
        out.append(s_.substr(start, i_ - start));
        ++i_;
        StringSink sink{out};
        if (auto e = parse_escape(sink); !e) return e;
        start = i_;
        continue;
      }
      ++i_;
      return tarvo::unexpected(
          error_after("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }

  // The rest of a long string: the cursor stands on its first escape, the
  // bytes from `start` are plain, and `bound` bytes hold all it unescapes
  // to. The same rules and positions as parse_string's.
  Result<void, JsonError> parse_long_string(std::string& out, std::size_t start,
                                            std::size_t bound) {
    out.resize(bound);
    char* const first = out.data();
    char* at = first;
    std::memcpy(at, s_.data() + start, i_ - start);
    at += i_ - start;
    CursorSink sink{at};
    const auto done = [&]() { out.resize(static_cast<std::size_t>(at - first)); };
    for (;;) {
      while (i_ < s_.size()) {
        const char c = s_[i_];
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\' || b < 0x20) break;
        *at++ = c;
        ++i_;
      }
      if (i_ >= s_.size()) {
        done();
        return tarvo::unexpected(error_after("EOF while parsing a string"));
      }
      const char c = s_[i_];
      if (c == '"') {
        done();
        ++i_;
        if (!tarvo::core::is_valid_utf8(out))
          return tarvo::unexpected(error_after("invalid unicode code point"));
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (auto e = parse_escape(sink); !e) {
          done();
          return e;
        }
        continue;
      }
      done();
      ++i_;
      return tarvo::unexpected(
          error_after("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }

  template <class Sink>
  Result<void, JsonError> parse_escape(Sink& out) {
    if (i_ >= s_.size()) return tarvo::unexpected(error_after("EOF while parsing a string"));
    const char e = s_[i_++];
    if (e == 'u') return parse_unicode_escape(out);
    for (const auto& [escape, stands_for] : kOneCharacterEscapes) {
      if (e == escape) {
        out.put(stands_for);
        return {};
      }
    }
    return tarvo::unexpected(error_after("invalid escape"));
  }

  Result<std::uint32_t, JsonError> hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return tarvo::unexpected(error_after("EOF while parsing a string"));
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) return tarvo::unexpected(error_after("invalid escape"));
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return n;
  }

  template <class Sink>
  Result<void, JsonError> parse_unicode_escape(Sink& out) {
    auto first = hex4();
    if (!first) return tarvo::unexpected(first.error());
    const std::uint32_t n1 = *first;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
      return tarvo::unexpected(error_after("lone leading surrogate in hex escape"));
    }
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return tarvo::unexpected(error_after("EOF while parsing a string"));
      const char got = s_[i_++];
      if (got != expected) return tarvo::unexpected(error_after("unexpected end of hex escape"));
    }
    auto second = hex4();
    if (!second) return tarvo::unexpected(second.error());
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      return tarvo::unexpected(error_after("lone leading surrogate in hex escape"));
    }
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // The cursor stands on the first digit (after a '-' for negative numbers).
  R parse_number(bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return tarvo::unexpected(error_after("EOF while parsing a value"));
    const char lead = s_[i_++];
    bool mantissa_zero = true;
    if (lead == '0') {
      if (i_ < s_.size() && is_digit(s_[i_])) {
        return tarvo::unexpected(error_at_peek("invalid number"));
      }
    } else if (lead >= '1' && lead <= '9') {
      mantissa_zero = false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return tarvo::unexpected(error_after("invalid number"));
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    std::size_t frac_begin = i_;
    std::size_t frac_end = i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      frac_begin = i_;
      if (i_ >= s_.size()) return tarvo::unexpected(error_at_peek("EOF while parsing a value"));
      if (!is_digit(s_[i_])) return tarvo::unexpected(error_at_peek("invalid number"));
      while (i_ < s_.size() && is_digit(s_[i_])) {
        if (s_[i_] != '0') mantissa_zero = false;
        ++i_;
      }
      frac_end = i_;
    }
    long long exponent = 0;
    bool exponent_overflow = false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool negative_exp = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        negative_exp = s_[i_] == '-';
        ++i_;
      }
      if (i_ >= s_.size()) return tarvo::unexpected(error_after("EOF while parsing a value"));
      const char d0 = s_[i_++];
      if (!is_digit(d0)) return tarvo::unexpected(error_after("invalid number"));
      exponent = d0 - '0';
      while (i_ < s_.size() && is_digit(s_[i_])) {
        const int d = s_[i_++] - '0';
        if (!exponent_overflow && exponent > (INT_MAX - d) / 10) {
          // An exponent beyond 32 bits: a huge value is out of range at
          // once, a tiny or zero one is zero.
          if (!mantissa_zero && !negative_exp) {
            return tarvo::unexpected(error_after("number out of range"));
          }
          exponent_overflow = true;
        }
        if (!exponent_overflow) exponent = exponent * 10 + d;
      }
      if (negative_exp) exponent = -exponent;
    }
    const std::string_view text = s_.substr(start, i_ - start);

    if (!is_float) {
      const std::string_view digits = text.substr(positive ? 0 : 1);
      std::uint64_t magnitude = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (r.ec == std::errc{}) {
        if (positive) return JsonValue{magnitude};
        if (magnitude == 0) return JsonValue{-0.0};  // "-0" is no negative integer
        if (magnitude <= (std::uint64_t{1} << 63)) {
          return JsonValue{static_cast<std::int64_t>(0 - magnitude)};
        }
      }
      // Beyond both integer ranges: a float.
    }
    // Zero digits, or an exponent too negative for any double: zero.
    if (exponent_overflow || mantissa_zero) return JsonValue{positive ? 0.0 : -0.0};
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow and underflow both land here; tell them apart by the
      // decimal exponent of the first significant digit.
      long long first_digit_exp;
      const std::string_view int_digits =
          s_.substr(positive ? start : start + 1, int_end - (positive ? start : start + 1));
      const std::size_t nz = int_digits.find_first_not_of('0');
      if (nz != std::string_view::npos) {
        first_digit_exp = static_cast<long long>(int_digits.size() - nz) - 1;
      } else {
        const std::string_view frac = s_.substr(frac_begin, frac_end - frac_begin);
        first_digit_exp = -static_cast<long long>(frac.find_first_not_of('0')) - 1;
      }
      if (first_digit_exp + exponent > 0) {
        return tarvo::unexpected(error_after("number out of range"));
      }
      return JsonValue{positive ? 0.0 : -0.0};
    }
    return JsonValue{d};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kNestingLimit;
  JsonArray items_;     // the elements of the arrays still open, innermost last
  JsonObject members_;  // the members of the objects still open, innermost last
};

}  // namespace

Result<JsonValue, JsonError> parse_json_value(std::string_view text) {
  return Parser(text).parse_document();
}

// ---------------------------------------------------------------------------
// Number and string forms

namespace {

// Shortest round-trip digits and the decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Decimal decompose(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = s.find('e');
  for (; i < e; ++i) {
    if (s[i] != '.') d.digits += s[i];
  }
  int exp = 0;
  const char* first = s.data() + e + 1;
  if (*first == '+') ++first;
  std::from_chars(first, s.data() + s.size(), exp);
  d.exponent = exp;
  return d;
}

std::string layout(const Decimal& d, int plain_min, int plain_max) {
  std::string out;
  if (d.negative) out += '-';
  const int e = d.exponent;
  const auto n = static_cast<int>(d.digits.size());
  if (e >= plain_min && e <= plain_max) {
    if (e >= 0) {
      if (n <= e + 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        out += ".0";
      } else {
        out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(e + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += d.digits;
    }
    return out;
  }
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += e < 0 ? '-' : '+';
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
  out.append(buf, r.ptr);
  return out;
}

}  // namespace

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  return layout(decompose(v), -5, 15);
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  return layout(decompose(v), -6, 12);
}

namespace {

// What a JSON string holds as it is: everything but the quote, the backslash
// and the control characters below 0x20.
constexpr bool is_plain_json_byte(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
}

// Writes the escape of c (a byte that is not plain) at `at`: \" \\ \b \t \n \f \r,
// other bytes as \u00xx; gives the byte after it.
char* write_json_escape(char* at, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default:
      break;
  }
  *at++ = '\\';
  if (short_form != 0) {
    *at++ = short_form;
    return at;
  }
  const auto b = static_cast<unsigned char>(c);
  *at++ = 'u';
  *at++ = '0';
  *at++ = '0';
  *at++ = kHex[b >> 4];
  *at++ = kHex[b & 0xF];
  return at;
}

void append_json_escape(std::string& out, char c) {
  char escape[6];
  out.append(escape, write_json_escape(escape, c));
}

// The length of s as a JSON string literal, its quotes included.
std::size_t json_string_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (char c : s) {
    if (is_plain_json_byte(c)) continue;
    const bool short_escape =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    n += short_escape ? 1 : 5;
  }
  return n;
}

// From this size on (a whole project as a command's result) a literal is
// measured first and written through a cursor into its room: run by run it
// would cost an append for every few bytes.
constexpr std::size_t kSizedLiteral = 4096;
// The room holds a few bytes more, so that what wraps a large literal (the
// reply around a command's result) does so in place, not in a second copy.
constexpr std::size_t kWrapRoom = 16;

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (s.size() >= kSizedLiteral) {
    const std::size_t before = out.size();
    const std::size_t needed = before + json_string_size(s);
    if (out.capacity() < needed) out.reserve(std::max(needed + kWrapRoom, 2 * out.capacity()));
    out.resize(needed);
    char* at = out.data() + before;
    *at++ = '"';
    for (char c : s) {
      if (is_plain_json_byte(c)) {
        *at++ = c;
      } else {
        at = write_json_escape(at, c);
      }
    }
    *at = '"';
    return;
  }
  out += '"';
  // Keys, names and messages are mostly plain: each run of plain bytes is
  // copied whole (event payloads are written by the hundred thousand a second).
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run_end = i;
    while (run_end < s.size() && is_plain_json_byte(s[run_end])) ++run_end;
    out.append(s.data() + i, run_end - i);
    if (run_end == s.size()) break;
    append_json_escape(out, s[run_end]);
    i = run_end + 1;
  }
  out += '"';
}

// ---------------------------------------------------------------------------
// Writing

JsonWriter::JsonWriter(std::string& out, JsonLayout layout) : out_(out), layout_(layout) {}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (nesting_.empty()) return;
  if (nesting_.top_has_elements()) out_ += ',';
  nesting_.mark_top();
  if (layout_ == JsonLayout::Pretty) {
    out_ += '\n';
    out_.append(2 * nesting_.depth(), ' ');
  }
}

void JsonWriter::open_container(char bracket) {
  before_value();
  out_ += bracket;
  nesting_.push();
}

// An empty container closes on the same line ("{}", "[]").
void JsonWriter::close_container(char bracket) {
  const bool had_elements = nesting_.top_has_elements();
  nesting_.pop();
  if (had_elements && layout_ == JsonLayout::Pretty) {
    out_ += '\n';
    out_.append(2 * nesting_.depth(), ' ');
  }
  out_ += bracket;
}

void JsonWriter::begin_object() { open_container('{'); }
void JsonWriter::end_object() { close_container('}'); }
void JsonWriter::begin_array() { open_container('['); }
void JsonWriter::end_array() { close_container(']'); }

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += layout_ == JsonLayout::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

void JsonWriter::write_null() {
  before_value();
  out_ += "null";
}

void JsonWriter::write_bool(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::write_u64(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::write_i64(std::int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::write_f64(double v) {
  before_value();
  out_ += format_f64(v);
}

void JsonWriter::write_f32(float v) {
  before_value();
  out_ += format_f32(v);
}

namespace {

// The decimal text of every byte value followed by a comma, as four bytes
// whatever its length, so that each value is copied with one fixed-size store.
struct ByteDigits {
  char text[256][4];
  unsigned char size[256];  // the digits and the comma
  constexpr ByteDigits() : text{}, size{} {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      text[v][n++] = ',';
      size[v] = static_cast<unsigned char>(n);
    }
  }
};
constexpr ByteDigits kByteDigits;

}  // namespace

void JsonWriter::write_byte_array(std::span<const std::uint8_t> bytes) {
  begin_array();
  if (layout_ == JsonLayout::Pretty) {
    for (std::uint8_t b : bytes) write_u64(b);
  } else if (!bytes.empty()) {
    const std::size_t start = out_.size();
    out_.resize(start + 4 * bytes.size());
    char* p = out_.data() + start;
    for (std::uint8_t b : bytes) {
      std::memcpy(p, kByteDigits.text[b], 4);
      p += kByteDigits.size[b];
    }
    // Without the comma after the last value.
    out_.resize(static_cast<std::size_t>(p - out_.data()) - 1);
    nesting_.mark_top();
  }
  end_array();
}

void JsonWriter::write_string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::write_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      write_null();
      break;
    case JsonValue::Kind::Bool:
      write_bool(*v.as_bool());
      break;
    case JsonValue::Kind::Unsigned:
      write_u64(*v.as_unsigned());
      break;
    case JsonValue::Kind::Signed:
      write_i64(*v.as_signed());
      break;
    case JsonValue::Kind::Float:
      write_f64(*v.as_float());
      break;
    case JsonValue::Kind::String:
      write_string(*v.as_string());
      break;
    case JsonValue::Kind::Array:
      begin_array();
      for (const JsonValue& e : *v.as_array()) write_value(e);
      end_array();
      break;
    case JsonValue::Kind::Object:
      begin_object();
      for (const auto& [k, m] : *v.as_object()) {
        key(k);
        write_value(m);
      }
      end_object();
      break;
  }
}

std::string to_pretty_json(const JsonValue& v) {
  std::string out;
  JsonWriter(out, JsonLayout::Pretty).write_value(v);
  return out;
}

std::string to_compact_json(const JsonValue& v) {
  std::string out;
  JsonWriter(out, JsonLayout::Compact).write_value(v);
  return out;
}

}  // namespace tarvo::json
