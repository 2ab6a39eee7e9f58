/*
 * Wraps GLib's URI parser. parse_url builds a Url from the text GLib writes back, the scheme and
 * host in lower case, an explicit or default port, and the path. same_origin and
 * is_allowed_navigation compare a text's scheme, host and port against a given origin.
 */
#include "tarvo/shell/url.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <memory>

namespace tarvo::shell {

namespace {

// Deleter so the unique_ptr drops its GUri reference on every return path.
struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::string Url::origin() const {
  if (port) return fmt::format("{}://{}:{}", scheme, host, *port);
  return fmt::format("{}://{}", scheme, host);
}

Result<Url, std::string> parse_url(std::string_view text) {
  std::string owned(text);
  GError* error = nullptr;
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error));
  if (!uri) {
    std::string message = fmt::format("invalid URL `{}`: {}", text, error->message);
    g_error_free(error);
    return tarvo::unexpected(std::move(message));
  }
  Url url;
  gchar* written = g_uri_to_string(uri.get());
  url.text = written;
  g_free(written);
  // GLib keeps the scheme as written; schemes compare without case.
  gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri.get()), -1);
  url.scheme = scheme;
  g_free(scheme);
  if (const char* host = g_uri_get_host(uri.get())) {
    gchar* lower = g_ascii_strdown(host, -1);
    url.host = lower;
    g_free(lower);
  }
  // A port outside 1..65535 is treated as unwritten: http and ws then get 80, https and wss 443,
  // and other schemes no port.
  int port = g_uri_get_port(uri.get());
  if (port > 0 && port <= 65535) {
    url.port = static_cast<std::uint16_t>(port);
  } else {
    url.port = default_port(url.scheme);
  }
  url.path = g_uri_get_path(uri.get());
  return url;
}

bool same_origin(const Url& origin, std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  return url->scheme == origin.scheme && url->host == origin.host && url->port == origin.port;
}

bool is_allowed_navigation(const Url& origin, std::string_view uri) {
  // These two exact texts are allowed whatever the origin.
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  return same_origin(origin, uri);
}

}  // namespace tarvo::shell
