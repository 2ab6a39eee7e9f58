#pragma once
// The shell operations that need no window: application information, the
// page's events, and path handling. The window offers the rest.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/core/result.hpp"
#include "tarvo/shell/context.hpp"
#include "tarvo/shell/events.hpp"
#include "tarvo/shell/router.hpp"

namespace tarvo::shell {

// The shell's own version, as app.shell_version answers it.
inline constexpr std::string_view kShellVersion = "0.1.0";

// app.name, app.version, app.identifier, app.bundle_type,
// app.shell_version, app.supports_multiple_windows, app.register_listener,
// app.remove_listener. The context must outlive the router.
void offer_app_operations(Router& router, const AppContext& context);

// The listeners of the page, by the id each listen got, and the events the
// page emits to itself. Main thread only.
class PageEvents {
 public:
  explicit PageEvents(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  // event.listen, event.unlisten, event.emit, event.emit_to. This object
  // must outlive the router.
  void offer(Router& router);
  // The page went away: its listeners and what was queued for it go.
  void reset();

  std::size_t listener_count() const { return listeners_.size(); }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::map<std::uint64_t, std::string> listeners_;
  std::uint64_t next_id_ = 1;
};

// Path handling on text, as path.* answers it (POSIX paths).
namespace paths {
// Failures read "cannot get the base name of `{}`" and so on.
Result<std::string, std::string> basename(std::string_view path, std::optional<std::string> ext);
Result<std::string, std::string> dirname(std::string_view path);
Result<std::string, std::string> extname(std::string_view path);
bool is_absolute(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// Lexical: "." and ".." resolved, repeated and trailing separators removed;
// the empty path is ".".
std::string normalize(std::string_view path);
// The parts joined onto the working directory, normalised.
Result<std::string, std::string> resolve(const std::vector<std::string>& parts);
// A well-known directory ("home", "desktop", "document", "download",
// "audio", "picture", "public", "template", "video", "cache", "config",
// "data", "local_data", "runtime", "temp", "app_cache", "app_config",
// "app_data", "app_local_data", "app_log"); the app_ ones are the user's
// directories of that kind with the application identifier appended.
// "unknown directory `{}`", or "the {} directory is not known on this
// system".
Result<std::string, std::string> well_known_directory(std::string_view name,
                                                      std::string_view identifier);
}  // namespace paths

// path.basename, path.dirname, path.extname, path.is_absolute, path.join,
// path.normalize, path.resolve, path.resolve_directory.
void offer_path_operations(Router& router, const AppContext& context);

}  // namespace tarvo::shell
