#pragma once
// The application context: everything the application fixes when it is
// built and hands the shell once, before any window exists. Read-only from
// then on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/shell/gate.hpp"
#include "tarvo/shell/semver.hpp"
#include "tarvo/shell/url.hpp"
#include "tarvo/shell/window_description.hpp"

namespace tarvo::shell {

struct AppIdentity {
  std::string product_name;
  std::string version;  // as written; PackageInfo holds it parsed
  std::string identifier;
};

// Where the page comes from.
struct ContentSource {
  Url dev_url;                     // the development server
  std::string frontend_dist;       // the user-interface bundle directory
  std::optional<std::string> csp;  // content-security policy, none configured
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowDescription> windows;
  ContentSource content;
  // Whether the identifier becomes the desktop application id.
  bool identifier_as_app_id = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image (8 bits a channel, not premultiplied, rows from the top)
// whose pixels the context refers to without copying.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Files embedded in the program for the page. The application embeds none.
class AssetTable {
 public:
  std::optional<std::span<const std::uint8_t>> find(std::string_view) const { return {}; }
  std::size_t size() const { return 0; }
};

struct AppContext {
  AppConfig config;
  GrantSet grants;
  PackageInfo package;
  Icon default_window_icon;
  AssetTable assets;
};

}  // namespace tarvo::shell
