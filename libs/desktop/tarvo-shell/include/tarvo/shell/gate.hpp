#pragma once
// The gate in front of every page call. The shell's own operations are named
// "facility.operation"; one is carried out only when the grant set holds it
// with a grant that matches the calling window and the page's origin. The
// application's commands have no dot in their names and pass the gate.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::shell {

enum class GrantOrigin : std::uint8_t {
  Local,   // the page the window loads from the application's own address
  Remote,  // any other page
};

struct Grant {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web view labels
  GrantOrigin origin = GrantOrigin::Local;
};

struct GrantSet {
  std::map<std::string, std::vector<Grant>, std::less<>> operations;
  std::vector<std::string> denied;  // operations refused whatever grants them
};

// Who calls: the label of the calling window and web view, and whether the
// page's top frame shows the application's own origin.
struct Caller {
  std::string_view window;
  std::string_view webview;
  bool local_origin = false;
};

// Glob match of a whole label: '*' any run, '?' one byte, '[...]' a set
// ('!' or '^' first negates, 'a-z' ranges), '\' escapes the next byte.
bool glob_match(std::string_view pattern, std::string_view text);

// A shell operation, not one of the application's commands.
bool is_shell_operation(std::string_view name);

enum class GateVerdict : std::uint8_t {
  Command,  // an application command from the application's own page
  Allowed,  // a granted shell operation
  Refused,  // "Command {} not allowed by ACL"
};

GateVerdict check_call(const GrantSet& grants, std::string_view name, const Caller& caller);

// "Command {} not allowed by ACL"
std::string not_allowed_message(std::string_view name);
// "Command {} not found"
std::string not_found_message(std::string_view name);

}  // namespace tarvo::shell
