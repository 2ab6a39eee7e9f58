/*
 * Registers the shell's named operations on a Router: app information, page event listening and
 * emitting, and path commands. Each handler reads its arguments from the Invocation and rejects
 * the reply with the argument's error text when reading fails; otherwise it resolves the reply
 * with compact JSON text. The paths namespace holds the string functions behind the path commands,
 * with '/' as the only separator, plus a lookup of named user directories through GLib. PageEvents
 * keeps a map from listener id to event name alongside its queue_, and reset clears both.
 */
#include "tarvo/shell/operations.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tarvo/core/os_error.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/json/read.hpp"
#include "tarvo/shell/args.hpp"

namespace tarvo::shell {

namespace {

using json::JsonValue;

// Quotes and escapes s as a JSON string literal, ready for resolve_json.
std::string string_json(std::string_view s) {
  std::string out;
  json::append_json_string(out, s);
  return out;
}

// Turns a text-or-message result into a JSON string reply or into a rejection carrying the
// message.
void answer(Reply& reply, Result<std::string, std::string> text) {
  if (text) {
    reply.resolve_json(string_json(*text));
  } else {
    reply.reject(std::move(text.error()));
  }
}

// Reads a JSON array whose elements must all be strings; used for the "paths" argument.
Result<std::vector<std::string>, json::JsonError> read_strings(const JsonValue& v) {
  return json::read_list(v, json::read_string);
}

// The path without its trailing separators; "/" stays "/".
std::string_view trim_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// ---- application information -----------------------------------------------

void offer_app_operations(Router& router, const AppContext& context) {
  // Handlers keep a pointer to context, so it must outlive every use of these handlers.
  const AppContext* ctx = &context;
  router.offer("app.name", [ctx](Invocation&& call, const Caller&) {
    call.reply.resolve_json(string_json(ctx->package.name));
  });
  router.offer("app.version", [ctx](Invocation&& call, const Caller&) {
    call.reply.resolve_json(string_json(ctx->package.version.to_string()));
  });
  router.offer("app.identifier", [ctx](Invocation&& call, const Caller&) {
    call.reply.resolve_json(string_json(ctx->config.identity.identifier));
  });
  // The program runs as built, not from an installed package.
  router.offer("app.bundle_type",
               [](Invocation&& call, const Caller&) { call.reply.resolve_null(); });
  router.offer("app.shell_version", [](Invocation&& call, const Caller&) {
    call.reply.resolve_json(string_json(kShellVersion));
  });
  router.offer("app.supports_multiple_windows",
               [](Invocation&& call, const Caller&) { call.reply.resolve_json("true"); });
  // The desktop sends no application-level events (those are for mobile
  // platforms): a listener is accepted and never called.
  for (const char* name : {"app.register_listener", "app.remove_listener"}) {
    router.offer(name, [](Invocation&& call, const Caller&) {
      // The event argument is still required to be a string, so a malformed call is rejected even
      // though nothing is registered.
      auto event = take_string_arg(call, "event");
      if (!event) return call.reply.reject(std::move(event.error()));
      call.reply.resolve_null();
    });
  }
}

// ---- events ----------------------------------------------------------------

void PageEvents::offer(Router& router) {
  router.offer("event.listen", [this](Invocation&& call, const Caller&) {
    auto event = take_string_arg(call, "event");
    if (!event) return call.reply.reject(std::move(event.error()));
    if (!is_valid_event_name(*event)) return call.reply.reject(invalid_event_name(*event).message);
    // Ids come from a counter that reset does not touch, so an id given out after a reset differs
    // from those before it.
    std::uint64_t id = next_id_++;
    // Each listen here is paired with exactly one queue_->unlisten below, made only when its id is
    // erased.
    queue_->listen(*event);
    listeners_.emplace(id, std::move(*event));
    // The id is sent as a bare JSON number, e.g. 7 becomes the text 7.
    call.reply.resolve_json(std::to_string(id));
  });
  router.offer("event.unlisten", [this](Invocation&& call, const Caller&) {
    auto event = take_string_arg(call, "event");
    if (!event) return call.reply.reject(std::move(event.error()));
    auto id = take_arg(call.command, call.args, "id", json::read_u64);
    if (!id) return call.reply.reject(std::move(id.error()));
    // An id is stopped once; a second unlisten of it, or an id of another
    // event, changes nothing.
    auto it = listeners_.find(*id);
    if (it != listeners_.end() && it->second == *event) {
      queue_->unlisten(it->second);
      listeners_.erase(it);
    }
    call.reply.resolve_null();
  });
  // One body serves both emit commands; targeted adds the target check before anything else is
  // read.
  auto emit = [this](Invocation&& call, const Caller& caller, bool targeted) {
    if (targeted) {
      auto target = take_string_arg(call, "target");
      if (!target) return call.reply.reject(std::move(target.error()));
      // The page's one web view is the only target there is.
      if (*target != caller.webview && *target != caller.window) return call.reply.resolve_null();
    }
    auto event = take_string_arg(call, "event");
    if (!event) return call.reply.reject(std::move(event.error()));
    // Payload stays the text null when args is a byte body or has no "payload" key; otherwise it
    // is written compactly, e.g. {"a": 1} becomes {"a":1}.
    std::string payload = "null";
    if (const auto* args = std::get_if<JsonValue>(&call.args)) {
      if (const JsonValue* p = args->find("payload")) payload = json::to_compact_json(*p);
    }
    // The name is checked after both arguments are read, so a missing argument is reported before
    // an invalid name.
    if (!is_valid_event_name(*event)) return call.reply.reject(invalid_event_name(*event).message);
    auto r = queue_->try_emit(*event, std::move(payload));
    if (!r) return call.reply.reject(std::move(r.error().message));
    call.reply.resolve_null();
  };
  // Each copy of emit captures this, so the PageEvents must outlive the router's use of these
  // handlers.
  router.offer("event.emit", [emit](Invocation&& call, const Caller& caller) {
    emit(std::move(call), caller, false);
  });
  router.offer("event.emit_to", [emit](Invocation&& call, const Caller& caller) {
    emit(std::move(call), caller, true);
  });
}

// Clears the map without an unlisten call per id; the queue gets a single reset instead.
void PageEvents::reset() {
  listeners_.clear();
  queue_->reset();
}

// ---- paths -----------------------------------------------------------------

namespace paths {

// Example: "/a/b.txt/" with ext ".txt" trims to "/a/b.txt", takes "b.txt" and strips it to "b".
// The extension is removed only when the name is longer than it, so "a.txt" with ext "a.txt" stays
// whole. "" and "/" have no name and give an error.
Result<std::string, std::string> basename(std::string_view path, std::optional<std::string> ext) {
  std::string_view p = trim_trailing(path);
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty()) return tarvo::unexpected(fmt::format("cannot get the base name of `{}`", path));
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.remove_suffix(ext->size());
  }
  return std::string(name);
}

// Examples: "/a/b/" gives "/a", "a" gives ".", "/a" gives "/", and "a//b" gives "a" because
// separators before the last part are trimmed as well; "" and "/" are errors.
Result<std::string, std::string> dirname(std::string_view path) {
  std::string_view p = trim_trailing(path);
  if (p.empty() || p == "/") {
    return tarvo::unexpected(fmt::format("cannot get the directory name of `{}`", path));
  }
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return std::string("/");
  return std::string(dir);
}

// Takes the text after the last dot of the base name: "x.tar.gz" gives "gz". A leading dot
// (".bashrc"), a trailing dot ("a.") or no dot is an error, and so is a path with no base name,
// whose own message is replaced by this one.
Result<std::string, std::string> extname(std::string_view path) {
  auto name = basename(path, std::nullopt);
  std::size_t dot = name ? name->rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return tarvo::unexpected(fmt::format("cannot get the extension of `{}`", path));
  }
  return name->substr(dot + 1);
}

// Only a leading '/' counts; "~" or "./a" are relative.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Empty parts are skipped and an absolute part discards everything before it: {"a", "", "/b", "c"}
// gives "/b/c". A '/' is added only when out does not already end in one; nothing is normalized.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (is_absolute(part)) {
      out = part;
    } else {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
  }
  return out;
}

// Drops empty and "." parts, and lets ".." remove the part kept before it. A relative path keeps
// each ".." it cannot cancel: "../a/../../b" gives "../../b". An absolute path drops it: "/../a"
// gives "/a". An empty result is "/" or ".".
std::string normalize(std::string_view path) {
  bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // The loop runs while i <= size so the part after the last '/' is still read; i = end + 1 then
  // passes size and ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (absolute) continue;  // above the root is the root
    }
    kept.push_back(part);
  }
  if (kept.empty()) return absolute ? "/" : ".";
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out;
}

// An absolute join is only normalized; a relative one is first joined onto the current directory,
// e.g. {"a", "../b"} in /home/u gives "/home/u/b".
Result<std::string, std::string> resolve(const std::vector<std::string>& parts) {
  std::string joined = join(parts);
  if (is_absolute(joined)) return normalize(joined);
  // Passing a null buffer and size 0 asks getcwd to allocate one of the needed size, which the
  // unique_ptr frees with std::free.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  // The errno from getcwd becomes the rejection text.
  if (!cwd) return tarvo::unexpected(core::os_error_text(errno));
  return normalize(join({cwd.get(), joined}));
}

// The eight names in kSpecial go through g_get_user_special_dir, the plain names through their
// matching GLib getter, and the app_ names append identifier (and "logs" for app_log) under the
// cache, config or data directory. known turns a null or empty GLib answer into an error naming
// the directory; any other name is an error.
Result<std::string, std::string> well_known_directory(std::string_view name,
                                                      std::string_view identifier) {
  struct Special {
    std::string_view name;
    GUserDirectory dir;
  };
  static constexpr Special kSpecial[] = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},    {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD},  {"audio", G_USER_DIRECTORY_MUSIC},
      {"picture", G_USER_DIRECTORY_PICTURES},   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
  };
  auto known = [name](const char* dir) -> Result<std::string, std::string> {
    if (dir == nullptr || *dir == '\0') {
      return tarvo::unexpected(fmt::format("the {} directory is not known on this system", name));
    }
    return std::string(dir);
  };
  for (const Special& s : kSpecial) {
    if (s.name == name) return known(g_get_user_special_dir(s.dir));
  }
  if (name == "home") return known(g_get_home_dir());
  if (name == "cache") return known(g_get_user_cache_dir());
  if (name == "config") return known(g_get_user_config_dir());
  // "data" and "local_data" give the same directory, as do "app_data" and "app_local_data" below.
  if (name == "data" || name == "local_data") return known(g_get_user_data_dir());
  if (name == "runtime") return known(g_get_user_runtime_dir());
  if (name == "temp") return known(g_get_tmp_dir());
  // Example: app_log with data directory /home/u/.local/share and identifier x gives
  // /home/u/.local/share/x/logs.
  auto app_dir = [&](const char* base, std::string_view tail) -> Result<std::string, std::string> {
    auto dir = known(base);
    if (!dir) return dir;
    std::string out = join({*dir, std::string(identifier)});
    if (!tail.empty()) out = join({out, std::string(tail)});
    return out;
  };
  if (name == "app_cache") return app_dir(g_get_user_cache_dir(), "");
  if (name == "app_config") return app_dir(g_get_user_config_dir(), "");
  if (name == "app_data" || name == "app_local_data") return app_dir(g_get_user_data_dir(), "");
  if (name == "app_log") return app_dir(g_get_user_data_dir(), "logs");
  return tarvo::unexpected(fmt::format("unknown directory `{}`", name));
}

}  // namespace paths

void offer_path_operations(Router& router, const AppContext& context) {
  router.offer("path.basename", [](Invocation&& call, const Caller&) {
    auto path = take_string_arg(call, "path");
    if (!path) return call.reply.reject(std::move(path.error()));
    // An absent ext is not an error: it arrives as an empty optional, and basename then strips
    // nothing.
    auto ext = take_optional_arg(call.command, call.args, "ext", json::read_string);
    if (!ext) return call.reply.reject(std::move(ext.error()));
    answer(call.reply, paths::basename(*path, std::move(*ext)));
  });
  router.offer("path.dirname", [](Invocation&& call, const Caller&) {
    auto path = take_string_arg(call, "path");
    if (!path) return call.reply.reject(std::move(path.error()));
    answer(call.reply, paths::dirname(*path));
  });
  router.offer("path.extname", [](Invocation&& call, const Caller&) {
    auto path = take_string_arg(call, "path");
    if (!path) return call.reply.reject(std::move(path.error()));
    answer(call.reply, paths::extname(*path));
  });
  router.offer("path.is_absolute", [](Invocation&& call, const Caller&) {
    auto path = take_string_arg(call, "path");
    if (!path) return call.reply.reject(std::move(path.error()));
    // Sent as a bare JSON boolean, not a string.
    call.reply.resolve_json(paths::is_absolute(*path) ? "true" : "false");
  });
  router.offer("path.join", [](Invocation&& call, const Caller&) {
    auto parts = take_arg(call.command, call.args, "paths", read_strings);
    if (!parts) return call.reply.reject(std::move(parts.error()));
    call.reply.resolve_json(string_json(paths::join(*parts)));
  });
  router.offer("path.normalize", [](Invocation&& call, const Caller&) {
    auto path = take_string_arg(call, "path");
    if (!path) return call.reply.reject(std::move(path.error()));
    call.reply.resolve_json(string_json(paths::normalize(*path)));
  });
  router.offer("path.resolve", [](Invocation&& call, const Caller&) {
    auto parts = take_arg(call.command, call.args, "paths", read_strings);
    if (!parts) return call.reply.reject(std::move(parts.error()));
    answer(call.reply, paths::resolve(*parts));
  });
  // The handler keeps a pointer into context, so context must outlive it.
  const std::string* identifier = &context.config.identity.identifier;
  router.offer("path.resolve_directory", [identifier](Invocation&& call, const Caller&) {
    auto directory = take_string_arg(call, "directory");
    if (!directory) return call.reply.reject(std::move(directory.error()));
    auto path = take_optional_arg(call.command, call.args, "path", json::read_string);
    if (!path) return call.reply.reject(std::move(path.error()));
    auto base = paths::well_known_directory(*directory, *identifier);
    // Without a path, or when the directory is unknown, the reply is the directory itself or its
    // error.
    if (!base || !*path) return answer(call.reply, std::move(base));
    // The path is joined and then normalized, so base /d with "a/../b" gives "/d/b", and an
    // absolute path replaces the base.
    call.reply.resolve_json(string_json(paths::normalize(paths::join({*base, **path}))));
  });
}

}  // namespace tarvo::shell
