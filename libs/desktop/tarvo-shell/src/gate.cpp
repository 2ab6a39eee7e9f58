/*
 * Decides whether a page call may run. A name without a dot is an application command, reached
 * only from the application's own origin. A dotted name must be absent from the denied list and
 * needs a grant under its exact name whose origin fits and whose window or web view pattern
 * matches the caller. Labels are matched by a glob matcher with one back-track point, and bracket
 * sets are read by a helper. The two message builders give the texts for refused and unknown
 * names.
 */
#include "tarvo/shell/gate.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo::shell {

namespace {

// Matches a bracket set starting at pattern[p] == '['; advances p past it.
// A set without its closing ']' stands for a literal '['.
bool match_set(std::string_view pattern, std::size_t& p, char c) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  // The first byte of the set is a member even when it is ']', so "[]a]" matches ']' or 'a'.
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    // A range needs a '-' followed by something other than ']': "[a-]" holds 'a' and '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      char hi = pattern[i + 2];
      if (lo <= c && c <= hi) matched = true;
      i += 3;
    } else {
      if (lo == c) matched = true;
      ++i;
    }
  }
  // With no closing ']', only the '[' is consumed, and the rest of the pattern is then matched
  // byte by byte.
  if (i >= pattern.size()) {
    ++p;
    return c == '[';
  }
  p = i + 1;
  return matched != negate;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative with one back-track point: the last '*' seen.
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        std::size_t next = p;
        if (match_set(pattern, next, text[t])) {
          p = next;
          ++t;
          continue;
        }
      } else {
        // A trailing '\' has no next byte and matches a literal backslash.
        if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[++p];
        if (pc == text[t]) {
          ++p;
          ++t;
          continue;
        }
      }
    }
    // On a mismatch the last '*' takes one more byte and matching restarts right after it: "*b" on
    // "aab" fails at t=0 and t=1, then matches 'b' at t=2.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_shell_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

GateVerdict check_call(const GrantSet& grants, std::string_view name, const Caller& caller) {
  if (!is_shell_operation(name)) {
    // The application declares no permissions for its commands: its own page
    // reaches them, no other page does.
    return caller.local_origin ? GateVerdict::Command : GateVerdict::Refused;
  }
  // The denied list wins over any grant of the same name.
  if (std::find(grants.denied.begin(), grants.denied.end(), name) != grants.denied.end()) {
    return GateVerdict::Refused;
  }
  auto it = grants.operations.find(name);
  if (it == grants.operations.end()) return GateVerdict::Refused;
  for (const Grant& grant : it->second) {
    // A Local grant is skipped for a remote page, while a Remote grant serves pages of either
    // origin.
    if (grant.origin == GrantOrigin::Local && !caller.local_origin) continue;
    bool window = std::any_of(grant.windows.begin(), grant.windows.end(),
                              [&](const std::string& p) { return glob_match(p, caller.window); });
    bool webview = std::any_of(grant.webviews.begin(), grant.webviews.end(),
                               [&](const std::string& p) { return glob_match(p, caller.webview); });
    // One matching window or web view pattern is enough; a grant with both lists empty never
    // allows.
    if (window || webview) return GateVerdict::Allowed;
  }
  return GateVerdict::Refused;
}

std::string not_allowed_message(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

std::string not_found_message(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tarvo::shell
