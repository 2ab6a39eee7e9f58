#pragma once
// An absolute URL, parsed once (with GLib's URI parser) and kept as its
// parts, so that the page's origin can be compared without parsing again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo/core/result.hpp"

namespace tarvo::shell {

struct Url {
  std::string text;    // as GLib writes it back
  std::string scheme;  // lower case
  std::string host;    // empty for schemes without one
  // The port written or the scheme's default (80 for http, 443 for https),
  // none when the URL has neither.
  std::optional<std::uint16_t> port;
  std::string path;

  // "scheme://host:port", the page origin of a web URL.
  std::string origin() const;
  bool operator==(const Url&) const = default;
};

// "invalid URL `{}`: {}" with GLib's description on failure; relative
// references are refused.
Result<Url, std::string> parse_url(std::string_view text);

// Whether `text` is a URL of the same origin as `origin` (scheme, host and
// port equal). Anything that does not parse is of another origin.
bool same_origin(const Url& origin, std::string_view text);

// Whether a frame may navigate to `uri`: a page of the application's own
// origin, an empty document ("about:blank", "about:srcdoc", which take their
// parent's origin) or a blob of the application's origin. Everything else
// (another server, a file, a data URL) is refused.
bool is_allowed_navigation(const Url& origin, std::string_view uri);

}  // namespace tarvo::shell
