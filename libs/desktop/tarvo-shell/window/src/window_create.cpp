// A window as its description says: the GTK window, its web view with the
// page bridge, and the signals the shell follows.

#include <fmt/format.h>

#include "shell_impl.hpp"

namespace tarvo::shell {

namespace {

// Gives the address to load for `page`. An empty page or "index.html" gives the source itself. Any
// other page is resolved against the source as a relative reference, so "b.html" against a source
// whose path ends in "/app/" gives the same address ending in "/app/b.html". When the reference
// cannot be resolved, it fails with the resolver's message.
Result<std::string, std::string> page_url(const Url& source, std::string_view page) {
  if (page.empty() || page == "index.html") return source.text;
  GError* error = nullptr;
  std::string relative(page);
  gchar* resolved =
      g_uri_resolve_relative(source.text.c_str(), relative.c_str(), G_URI_FLAGS_NONE, &error);
  if (resolved == nullptr) {
    // The message is built before the GError is freed, because it reads error->message.
    std::string message = fmt::format("invalid page `{}`: {}", page, error->message);
    g_error_free(error);
    return tarvo::unexpected(std::move(message));
  }
  // The result is copied into a std::string first, so the glib buffer can be freed at once.
  std::string out = resolved;
  g_free(resolved);
  return out;
}

// Ctrl with plus, equal or keypad add multiplies the zoom by 1.1. Ctrl with minus divides it by
// 1.1, and Ctrl with 0 goes back to 1.0. From 1.0, two zoom-ins give 1.21 and one zoom-out then
// gives 1.1. Without Ctrl, or with any other key, it returns FALSE so the key goes on to the page.
gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* v = WEBKIT_WEB_VIEW(view);
  double level = webkit_web_view_get_zoom_level(v);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(v, level * 1.1);
      // TRUE ends the event here, so the page does not also see the key.
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(v, level / 1.1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(v, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

// This runs after the window is realized, because only then does it have a GdkWindow whose
// window-manager functions can be set.
void on_realize_functions(GtkWidget* widget, gpointer description) {
  const auto* d = static_cast<const WindowDescription*>(description);
  // With GDK_FUNC_ALL set, the other bits name what is taken away.
  int taken = 0;
  if (!d->maximizable) taken |= GDK_FUNC_MAXIMIZE;
  if (!d->minimizable) taken |= GDK_FUNC_MINIMIZE;
  if (!d->closable) taken |= GDK_FUNC_CLOSE;
  if (!d->resizable) taken |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | taken));
}

// The GTK window: its title, size, limits and what the window manager may
// do with it.
GtkWindow* new_window(GtkApplication* app, const WindowDescription& d, GtkWindow* parent) {
  GtkWindow* win = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(win, d.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(d.size.width), static_cast<int>(d.size.height));
  // GTK ignores any geometry field that no hint bit names, so the zero-initialised limits do no
  // harm.
  GdkGeometry geometry{};
  int hints = 0;
  if (d.min_size) {
    geometry.min_width = static_cast<int>(d.min_size->width);
    geometry.min_height = static_cast<int>(d.min_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (d.max_size) {
    geometry.max_width = static_cast<int>(d.max_size->width);
    geometry.max_height = static_cast<int>(d.max_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_resizable(win, d.resizable);
  gtk_window_set_deletable(win, d.closable);
  gtk_window_set_decorated(win, d.decorations);
  // An explicit position wins over centering; with neither, the window manager places the window.
  if (d.position) {
    gtk_window_move(win, d.position->x, d.position->y);
  } else if (d.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_focus_on_map(win, d.focus);
  gtk_window_set_accept_focus(win, d.focusable);
  gtk_window_set_keep_above(win, d.always_on_top);
  gtk_window_set_keep_below(win, d.always_on_bottom);
  if (d.visible_on_all_workspaces) gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, d.skip_taskbar);
  // The pager hint follows skip_taskbar too, so a window hidden from the taskbar is also left out
  // of workspace pagers.
  gtk_window_set_skip_pager_hint(win, d.skip_taskbar);
  if (d.window_classname) {
    // gtk_window_set_wmclass is deprecated, and the guards keep that warning quiet; the name and
    // the class get the same string.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(win, d.window_classname->c_str(), d.window_classname->c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (parent != nullptr) gtk_window_set_transient_for(win, parent);
  if (d.transparent) {
    // Without an RGBA visual the window keeps its default visual and is not see-through, though it
    // is still marked app-paintable.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win)))) {
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    }
    // App-paintable keeps GTK from painting the window's own background under the web view.
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }
  // The handler is connected only when some function must be taken away. It reads the description
  // through this pointer at realize time, so the description must still be alive then.
  if (!d.maximizable || !d.minimizable || !d.closable || !d.resizable) {
    g_signal_connect_after(win, "realize", G_CALLBACK(on_realize_functions),
                           const_cast<WindowDescription*>(&d));
  }
  return win;
}

// The web context of a window that keeps its data apart (or has a proxy of
// its own); null for the default context.
WebKitWebContext* new_web_context(const WindowDescription& d) {
  WebKitWebContext* web_context = nullptr;
  // Incognito wins over data_directory: an ephemeral context keeps nothing on disk.
  if (d.incognito) {
    web_context = webkit_web_context_new_ephemeral();
  } else if (d.data_directory) {
    // Website data and the cache share the one directory.
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", d.data_directory->c_str(),
                                        "base-cache-directory", d.data_directory->c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  if (d.proxy_url) {
    // With no context of its own, the proxy goes onto the default context, which every window
    // without its own context shares.
    WebKitWebContext* ctx = web_context != nullptr ? web_context : webkit_web_context_get_default();
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(d.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(ctx), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  return web_context;
}

WebKitSettings* new_settings(const WindowDescription& d) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, d.javascript_enabled);
  // Developer tools are there unless the description turns them off, so the
  // page's toggle works.
  webkit_settings_set_enable_developer_extras(settings, d.devtools.value_or(true));
  if (d.user_agent) webkit_settings_set_user_agent(settings, d.user_agent->c_str());
  return settings;
}

// The web context is passed only when there is one; otherwise the view uses the default context.
WebKitWebView* new_view(WebKitUserContentManager* content, WebKitSettings* settings,
                        WebKitWebContext* web_context) {
  GObject* view_object =
      web_context != nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                  settings, "web-context", web_context, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                  settings, nullptr));
  return WEBKIT_WEB_VIEW(view_object);
}

// Transparency wins over background_color. A colour that gdk_rgba_parse cannot read is ignored,
// and the view keeps its default background.
void set_background(WebKitWebView* view, const WindowDescription& d) {
  if (d.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (d.background_color) {
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, d.background_color->c_str())) {
      webkit_web_view_set_background_color(view, &colour);
    }
  }
}

}  // namespace

// The page address and the parent are both checked before any GTK object is made, so a failure
// leaves nothing behind. The ShellWindow keeps a pointer to `d` that its signal handlers read, so
// `d` must outlive the window.
Result<void, std::string> Shell::create_window(const WindowDescription& d) {
  auto url = page_url(origin_, d.page);
  if (!url) return tarvo::unexpected(std::move(url.error()));
  ShellWindow* parent = nullptr;
  if (d.parent) {
    parent = window_by_label(*d.parent);
    if (parent == nullptr) {
      return tarvo::unexpected(
          fmt::format("parent window `{}` of `{}` does not exist", *d.parent, d.label));
    }
  }

  auto w = std::make_unique<ShellWindow>();
  w->shell = this;
  w->description = &d;
  w->window = new_window(app_, d, parent != nullptr ? parent->window : nullptr);
  GtkWindow* win = w->window;

  // The web view, its settings and the page bridge.
  WebKitWebContext* web_context = new_web_context(d);
  WebKitSettings* settings = new_settings(d);
  WebKitUserContentManager* content = page_bridge(*w);
  w->view = new_view(content, settings, web_context);
  // The view now holds its own references to the content manager, the settings and the context, so
  // the three local ones are dropped.
  g_object_unref(content);
  g_object_unref(settings);
  if (web_context != nullptr) g_object_unref(web_context);
  set_background(w->view, d);
  // This call must come after the view exists, since the handlers are attached to it.
  connect_view(*w);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  // w.get() stays valid after the move into windows_ below, because the ShellWindow itself lives
  // on the heap.
  g_signal_connect(win, "destroy", G_CALLBACK(&Shell::on_window_destroy), w.get());

  // Maximise and fullscreen are requested before the window is shown, so it is mapped in that
  // state.
  if (d.maximized) gtk_window_maximize(win);
  if (d.fullscreen) gtk_window_fullscreen(win);
  // The page starts loading even when the window stays hidden.
  webkit_web_view_load_uri(w->view, url->c_str());
  if (d.visible) {
    gtk_widget_show_all(GTK_WIDGET(win));
  } else {
    // Only the view is shown, so a later show of the window alone also displays the page.
    gtk_widget_show(GTK_WIDGET(w->view));
  }
  windows_.push_back(std::move(w));
  return {};
}

// Builds the content manager the view is made with: the bridge script, plus the "quelta" message
// channel, whose messages go to on_script_message with this window as data. The caller owns the
// returned reference.
WebKitUserContentManager* Shell::page_bridge(ShellWindow& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script is injected at document start in the top frame only, so the bridge exists before
  // the page's own scripts run, and frames do not get it.
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The signal detail matches the handler name registered next, so only "quelta" messages reach
  // on_script_message.
  g_signal_connect(content, "script-message-with-reply-received::quelta",
                   G_CALLBACK(&Shell::on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quelta",
                                                                         nullptr);
  return content;
}

void Shell::connect_view(ShellWindow& w) {
  const WindowDescription& d = *w.description;
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(&Shell::on_create), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(&Shell::on_load_changed), &w);
  if (d.zoom_hotkeys_enabled) {
    // The handler goes on the window rather than the view, with the view as data, so the window
    // sees the key before the page does.
    g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_zoom_key), w.view);
  }
  if (d.drag_drop_enabled) connect_file_drops(*this, w);
  // The inspector's own close button closes it too.
  g_signal_connect(webkit_web_view_get_inspector(w.view), "closed",
                   G_CALLBACK(+[](WebKitWebInspector*, gpointer window) {
                     // This keeps the flag in step with the inspector, so the next internal toggle
                     // shows the inspector instead of closing one already closed.
                     static_cast<ShellWindow*>(window)->devtools_open = false;
                   }),
                   &w);
}

}  // namespace tarvo::shell
