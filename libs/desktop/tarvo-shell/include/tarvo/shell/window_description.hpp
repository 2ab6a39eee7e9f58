#pragma once
// How the shell builds one window: every option it knows, each with its
// default. An application sets what it chooses and leaves the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::shell {

enum class Theme : std::uint8_t { Light, Dark };

// "light" or "dark".
std::string_view theme_name(Theme theme);

enum class BackgroundThrottling : std::uint8_t { Disabled, Suspend, Throttle };

// Logical pixels (device-independent; a scaled display multiplies them).
struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct WindowDescription {
  std::string label = "main";
  bool create = true;  // created when the application is ready
  // A path of the application's own content, resolved against the page
  // source ("index.html" is the source's root page).
  std::string page = "index.html";
  std::string title = "Tarvo";
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: the window manager places it
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;      // focused at creation
  bool focusable = true;  // can take the focus
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<Theme> theme;     // none: follow the desktop's colour scheme
  bool drag_drop_enabled = true;  // dropped files become the page's drag-and-drop events
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> background_color;  // "#rrggbb" or "#rrggbbaa"
  std::optional<std::string> data_directory;
  std::optional<std::string> window_classname;
  std::optional<std::string> parent;  // label of a parent window
  std::optional<bool> devtools;       // none: the shell's own choice
  std::optional<BackgroundThrottling> background_throttling;
};

}  // namespace tarvo::shell
