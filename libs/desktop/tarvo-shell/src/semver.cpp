/*
 * Parses and prints semantic versions. parse_semver walks the text with a Reader cursor: three
 * dot-separated numbers, then an optional '-' list of pre-release identifiers and an optional '+'
 * list of build identifiers, and any character left over fails the parse. Each error is wrapped
 * with the whole text, and stray bytes reach messages only through shown.
 */
#include "tarvo/shell/semver.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarvo::shell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A byte for a message: itself when printable ASCII, else its hex value, so
// that a message never holds a broken UTF-8 sequence.
std::string shown(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string(1, c);
  return fmt::format("\\x{:02X}", b);
}

// peek reads text[pos] unchecked; every caller tests at_end first.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  char peek() const { return text[pos]; }
};

// Reads the longest run of digits: "0" is allowed but "01" is not, and a value past the uint64
// range, such as 18446744073709551616, makes from_chars fail with the too-large message.
Result<std::uint64_t, std::string> read_number(Reader& r, std::string_view what) {
  std::size_t start = r.pos;
  while (!r.at_end() && is_digit(r.peek())) ++r.pos;
  std::string_view digits = r.text.substr(start, r.pos - start);
  if (digits.empty()) return tarvo::unexpected(fmt::format("expected the {} version number", what));
  if (digits.size() > 1 && digits[0] == '0') {
    return tarvo::unexpected(fmt::format("the {} version number has a leading zero", what));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return tarvo::unexpected(fmt::format("the {} version number is too large", what));
  }
  return value;
}

// Dot-separated identifiers up to '+' or the end. Numeric pre-release
// identifiers take no leading zero; build identifiers may have one.
Result<std::vector<std::string>, std::string> read_identifiers(Reader& r, std::string_view what,
                                                               bool numeric_rule) {
  std::vector<std::string> ids;
  for (;;) {
    std::size_t start = r.pos;
    while (!r.at_end() && is_ident_char(r.peek())) ++r.pos;
    std::string_view id = r.text.substr(start, r.pos - start);
    // An empty identifier means either a character that cannot start one, e.g. '_' in "1.0.0-_a",
    // or an empty place, as in "1.0.0-" or "1.0.0-a..b".
    if (id.empty()) {
      if (!r.at_end() && r.peek() != '.' && r.peek() != '+') {
        return tarvo::unexpected(
            fmt::format("unexpected character `{}` in the {}", shown(r.peek()), what));
      }
      return tarvo::unexpected(fmt::format("empty identifier in the {}", what));
    }
    // Applies only to all-digit identifiers: "01" is rejected in a pre-release, while "0" and "0a"
    // are kept.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return tarvo::unexpected(
          fmt::format("numeric identifier `{}` in the {} has a leading zero", id, what));
    }
    ids.emplace_back(id);
    // Stops at '+' or any other character and leaves it to the caller.
    if (r.at_end() || r.peek() != '.') return ids;
    ++r.pos;
  }
}

}  // namespace

// Example: 1.2.3 with pre-release ["rc", "1"] and build ["b5"] prints "1.2.3-rc.1+b5".
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre_release[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

Result<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [text](std::string reason) {
    return tarvo::unexpected(fmt::format("invalid semantic version `{}`: {}", text, reason));
  };
  Reader r{text};
  SemVer v;
  const std::string_view parts[] = {"major", "minor", "patch"};
  // Pointers to the fields let one loop fill all three numbers.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(r, parts[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    // A '.' is needed only after major and minor; "1.2" fails asking for a '.' after the minor
    // version number.
    if (i < 2) {
      if (r.at_end() || r.peek() != '.') {
        return fail(fmt::format("expected `.` after the {} version number", parts[i]));
      }
      ++r.pos;
    }
  }
  if (!r.at_end() && r.peek() == '-') {
    ++r.pos;
    auto ids = read_identifiers(r, "pre-release", true);
    if (!ids) return fail(ids.error());
    v.pre_release = std::move(*ids);
  }
  // Build metadata may follow directly after the patch number, e.g. "1.0.0+x".
  if (!r.at_end() && r.peek() == '+') {
    ++r.pos;
    auto ids = read_identifiers(r, "build metadata", false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  // Anything left over fails, e.g. the '_' in "1.0.0-a_b", which ends the pre-release at "a".
  if (!r.at_end()) {
    return fail(fmt::format("unexpected character `{}` after the version", shown(r.peek())));
  }
  return v;
}

}  // namespace tarvo::shell
