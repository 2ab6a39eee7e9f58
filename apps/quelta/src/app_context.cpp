#include "quelta/app/app_context.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "tarvo/shell/fatal.hpp"

namespace quelta::app {

using namespace std::string_view_literals;

namespace {

// By facility, as the shell names its operations. The shell offers every
// operation granted here in application, event, path, web view, window and
// dialog; image, menu, resources and tray are granted but not offered, and a
// call of one is answered "Command {} not found".
constexpr std::array kGrantedList = {
    // application
    "app.name"sv,
    "app.version"sv,
    "app.identifier"sv,
    "app.bundle_type"sv,
    "app.shell_version"sv,
    "app.supports_multiple_windows"sv,
    "app.register_listener"sv,
    "app.remove_listener"sv,
    // event
    "event.emit"sv,
    "event.emit_to"sv,
    "event.listen"sv,
    "event.unlisten"sv,
    // image: not offered
    "image.from_bytes"sv,
    "image.from_path"sv,
    "image.new"sv,
    "image.rgba"sv,
    "image.size"sv,
    // menu: not offered
    "menu.new"sv,
    "menu.create_default"sv,
    "menu.append"sv,
    "menu.prepend"sv,
    "menu.insert"sv,
    "menu.remove"sv,
    "menu.remove_at"sv,
    "menu.items"sv,
    "menu.get"sv,
    "menu.popup"sv,
    "menu.text"sv,
    "menu.set_text"sv,
    "menu.is_enabled"sv,
    "menu.set_enabled"sv,
    "menu.is_checked"sv,
    "menu.set_checked"sv,
    "menu.set_accelerator"sv,
    "menu.set_icon"sv,
    "menu.set_as_app_menu"sv,
    "menu.set_as_window_menu"sv,
    "menu.set_as_help_menu_for_nsapp"sv,
    "menu.set_as_windows_menu_for_nsapp"sv,
    // path
    "path.basename"sv,
    "path.dirname"sv,
    "path.extname"sv,
    "path.is_absolute"sv,
    "path.join"sv,
    "path.normalize"sv,
    "path.resolve"sv,
    "path.resolve_directory"sv,
    // resources: not offered
    "resources.close"sv,
    // tray: not offered
    "tray.new"sv,
    "tray.get_by_id"sv,
    "tray.remove_by_id"sv,
    "tray.set_icon"sv,
    "tray.set_icon_as_template"sv,
    "tray.set_icon_with_as_template"sv,
    "tray.set_menu"sv,
    "tray.set_show_menu_on_left_click"sv,
    "tray.set_temp_dir_path"sv,
    "tray.set_title"sv,
    "tray.set_tooltip"sv,
    "tray.set_visible"sv,
    // web view
    "webview.list"sv,
    "webview.position"sv,
    "webview.size"sv,
    "webview.internal_toggle_devtools"sv,
    // window
    "window.title"sv,
    "window.theme"sv,
    "window.scale_factor"sv,
    "window.inner_position"sv,
    "window.outer_position"sv,
    "window.inner_size"sv,
    "window.outer_size"sv,
    "window.cursor_position"sv,
    "window.get_all_windows"sv,
    "window.current_monitor"sv,
    "window.primary_monitor"sv,
    "window.available_monitors"sv,
    "window.monitor_from_point"sv,
    "window.activity_name"sv,
    "window.scene_identifier"sv,
    "window.is_always_on_top"sv,
    "window.is_closable"sv,
    "window.is_decorated"sv,
    "window.is_enabled"sv,
    "window.is_focused"sv,
    "window.is_fullscreen"sv,
    "window.is_maximizable"sv,
    "window.is_maximized"sv,
    "window.is_minimizable"sv,
    "window.is_minimized"sv,
    "window.is_resizable"sv,
    "window.is_visible"sv,
    "window.internal_toggle_maximize"sv,
    // dialog (with the dialog plug-in)
    "dialog.open"sv,
    "dialog.save"sv,
};

}  // namespace

const std::span<const std::string_view> kGrantedOperations = kGrantedList;

namespace {

tarvo::shell::WindowDescription main_window() {
  tarvo::shell::WindowDescription w;
  w.label = "main";
  w.create = true;
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.size = {1440, 900};
  w.min_size = tarvo::shell::LogicalSize{1080, 680};
  // Everything else keeps the description's defaults: no maximum size, no
  // position (not centred), resizable, maximizable, minimizable, closable,
  // decorated with shadow, visible, focused and focusable, not fullscreen or
  // maximized, not transparent, not kept above or below, not on all
  // workspaces, in the taskbar, not content-protected, no forced theme, files
  // dropped handed to the page, no zoom shortcuts, not private, scripts on,
  // no user agent, proxy, background colour, data directory, class name or
  // parent, developer tools and background throttling not set.
  return w;
}

}  // namespace

tarvo::shell::AppContext build_app_context(tarvo::shell::AssetTable assets) {
  tarvo::shell::AppContext context;
  auto dev_url = tarvo::shell::parse_url(kDevUrl);
  if (!dev_url) tarvo::shell::fatal_stop(dev_url.error());
  auto version = tarvo::shell::parse_semver(kVersion);
  if (!version) tarvo::shell::fatal_stop(version.error());

  tarvo::shell::AppConfig& config = context.config;
  config.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
  config.windows.push_back(main_window());
  config.content.dev_url = std::move(*dev_url);
  config.content.frontend_dist = std::string(kFrontendDist);
  config.identifier_as_app_id = false;

  for (std::string_view op : kGrantedOperations) {
    context.grants.operations[std::string(op)].push_back(
        tarvo::shell::Grant{{"main"}, {}, tarvo::shell::GrantOrigin::Local});
  }

  context.package.name = std::string(kProductName);
  context.package.version = std::move(*version);
  context.package.description = "Simulates Modbus server devices on the desktop";
  context.package.package_name = "quelta";

  context.default_window_icon = {window_icon_rgba(), kIconSize, kIconSize};
  context.assets = assets;
  return context;
}

}  // namespace quelta::app
