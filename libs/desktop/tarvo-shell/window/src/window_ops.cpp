// window.* and webview.*: the reads of the calling window and its web view,
// and the shell's internal maximise and developer-tools toggles. Sizes and
// positions are physical pixels (logical ones times the scale factor).

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "shell_impl.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/json/read.hpp"
#include "tarvo/shell/args.hpp"

namespace tarvo::shell {

namespace {

using json::JsonLayout;
using json::JsonWriter;

// GTK's scale factor is a whole number, and every size and position below is multiplied by it. For
// example, an 800 by 600 window at scale 2 reads as 1600 by 1200.
int scale_of(ShellWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// Widths and heights are taken as int64 so that scaling an int cannot overflow.
void write_size(JsonWriter& out, std::int64_t width, std::int64_t height) {
  out.begin_object();
  out.key("width");
  out.write_i64(width);
  out.key("height");
  out.write_i64(height);
  out.end_object();
}

void write_position(JsonWriter& out, std::int64_t x, std::int64_t y) {
  out.begin_object();
  out.key("x");
  out.write_i64(x);
  out.key("y");
  out.write_i64(y);
  out.end_object();
}

// Writes null for a missing monitor. Geometry and work area are scaled by the monitor's own
// factor, not the window's. The work area is the part that panels and docks leave free, and the
// name is the monitor's model, or null when GDK gives none.
void write_monitor(JsonWriter& out, GdkMonitor* monitor) {
  if (monitor == nullptr) return out.write_null();
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  out.begin_object();
  out.key("name");
  const char* model = gdk_monitor_get_model(monitor);
  if (model != nullptr) {
    out.write_string(model);
  } else {
    out.write_null();
  }
  out.key("size");
  write_size(out, std::int64_t{geometry.width} * scale, std::int64_t{geometry.height} * scale);
  out.key("position");
  write_position(out, std::int64_t{geometry.x} * scale, std::int64_t{geometry.y} * scale);
  out.key("scale_factor");
  // The factor is written as a float, though GDK gives a whole number.
  out.write_f64(scale);
  out.key("work_area");
  out.begin_object();
  out.key("position");
  write_position(out, std::int64_t{work.x} * scale, std::int64_t{work.y} * scale);
  out.key("size");
  write_size(out, std::int64_t{work.width} * scale, std::int64_t{work.height} * scale);
  out.end_object();
  out.end_object();
}

// Before the window is realized there is no GdkWindow, so every state bit reads as unset.
GdkWindowState state_of(ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// The window's frame as the window manager draws it; the client area when
// there is no frame yet.
GdkRectangle frame_of(ShellWindow& w) {
  GdkRectangle frame{0, 0, 0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gdk != nullptr) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    // Without a GdkWindow the position stays 0,0 and only the size is known.
    gtk_window_get_size(w.window, &frame.width, &frame.height);
  }
  return frame;
}

using Read = std::function<void(JsonWriter&, ShellWindow&)>;

// An operation on the calling window that answers what `read` writes.
Operation on_window(Shell& shell, Read read) {
  // The window is looked up by the caller's label on each call, so a call from a window that has
  // gone is rejected rather than read. `shell` is captured by reference and must outlive the
  // router's operations. The reply is the compact JSON that `read` wrote.
  return [&shell, read = std::move(read)](Invocation&& call, const Caller& caller) {
    ShellWindow* w = shell.window_by_label(caller.window);
    if (w == nullptr) return call.reply.reject(fmt::format("window `{}` not found", caller.window));
    std::string out;
    JsonWriter writer(out, JsonLayout::Compact);
    read(writer, *w);
    call.reply.resolve_json(std::move(out));
  };
}

// Turns a bool getter into a Read that writes the result as a JSON boolean.
Read flag(std::function<bool(ShellWindow&)> get) {
  return [get = std::move(get)](JsonWriter& out, ShellWindow& w) { out.write_bool(get(w)); };
}

}  // namespace

// The window.* reads answer about the calling window, never about one named in the arguments.
// webview.list and the two mobile names do not look up any window.
void offer_window_operations(Router& router, Shell& shell) {
  router.offer("window.title", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 const char* title = gtk_window_get_title(w.window);
                 // A window with no title answers an empty string rather than null.
                 out.write_string(title != nullptr ? title : "");
               }));
  router.offer("window.theme", on_window(shell, [&shell](JsonWriter& out, ShellWindow& w) {
                 out.write_string(theme_name(shell.theme_of(w)));
               }));
  router.offer("window.scale_factor", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 out.write_f64(scale_of(w));
               }));
  router.offer("window.inner_position", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 int x = 0, y = 0;
                 // An unrealized window answers 0,0. Once realized, the origin is the client
                 // area's top-left corner in screen coordinates.
                 if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
                   gdk_window_get_origin(gdk, &x, &y);
                 }
                 write_position(out, std::int64_t{x} * scale_of(w), std::int64_t{y} * scale_of(w));
               }));
  router.offer("window.outer_position", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 GdkRectangle frame = frame_of(w);
                 write_position(out, std::int64_t{frame.x} * scale_of(w),
                                std::int64_t{frame.y} * scale_of(w));
               }));
  router.offer("window.inner_size", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 int width = 0, height = 0;
                 // gtk_window_get_size gives the logical client size, which is scaled here like
                 // the rest.
                 gtk_window_get_size(w.window, &width, &height);
                 write_size(out, std::int64_t{width} * scale_of(w),
                            std::int64_t{height} * scale_of(w));
               }));
  router.offer("window.outer_size", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 // The frame includes the window manager's decorations, so this is at least as
                 // large as inner_size once the window is realized.
                 GdkRectangle frame = frame_of(w);
                 write_size(out, std::int64_t{frame.width} * scale_of(w),
                            std::int64_t{frame.height} * scale_of(w));
               }));
  router.offer("window.cursor_position", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
                 // This is the default seat's pointer, and a seat without one leaves the cursor at
                 // 0,0. Unlike the other positions, these coordinates are written as floats.
                 GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
                 int x = 0, y = 0;
                 if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
                 out.begin_object();
                 out.key("x");
                 out.write_f64(double(x) * scale_of(w));
                 out.key("y");
                 out.write_f64(double(y) * scale_of(w));
                 out.end_object();
               }));
  // Labels come in the shell's order of its windows; the caller must still be a known window for
  // the list to be given.
  router.offer("window.get_all_windows", on_window(shell, [&shell](JsonWriter& out, ShellWindow&) {
                 out.begin_array();
                 for (const auto& each : shell.windows())
                   out.write_string(each->description->label);
                 out.end_array();
               }));
  router.offer("window.current_monitor", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
                 GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
                 // The answer is null while the window is not realized, since there is then no
                 // GdkWindow to place on a monitor.
                 write_monitor(out, gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                                   : nullptr);
               }));
  router.offer("window.primary_monitor", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 // When the display reports no primary monitor, write_monitor answers null.
                 write_monitor(out, gdk_display_get_primary_monitor(
                                        gtk_widget_get_display(GTK_WIDGET(w.window))));
               }));
  router.offer("window.available_monitors", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
                 out.begin_array();
                 for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
                   write_monitor(out, gdk_display_get_monitor(display, i));
                 }
                 out.end_array();
               }));
  router.offer("window.monitor_from_point", [&shell](Invocation&& call, const Caller& caller) {
    // x and y are read before the window is looked up, and a missing or unreadable one is
    // rejected.
    auto x = take_arg(call.command, call.args, "x", json::read_f64);
    if (!x) return call.reply.reject(std::move(x.error()));
    auto y = take_arg(call.command, call.args, "y", json::read_f64);
    if (!y) return call.reply.reject(std::move(y.error()));
    ShellWindow* w = shell.window_by_label(caller.window);
    if (w == nullptr) return call.reply.reject(fmt::format("window `{}` not found", caller.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkMonitor* found = nullptr;
    // The first monitor whose scaled rectangle holds the point wins, and with none the answer is
    // null. Each rectangle is half-open: a monitor at logical x 0, width 1280 and scale 2 holds
    // physical x from 0 up to but not including 2560, so 2560 falls to the next monitor.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n && found == nullptr; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      double s = gdk_monitor_get_scale_factor(m);
      if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s) {
        found = m;
      }
    }
    std::string out;
    JsonWriter writer(out, JsonLayout::Compact);
    write_monitor(writer, found);
    call.reply.resolve_json(std::move(out));
  });
  // Android's activity and iOS's scene have no counterpart on the desktop.
  for (const char* name : {"window.activity_name", "window.scene_identifier"}) {
    // Both names always resolve null, whichever window calls.
    router.offer(name, [](Invocation&& call, const Caller&) { call.reply.resolve_null(); });
  }
  router.offer("window.is_always_on_top",
               on_window(shell, flag([](ShellWindow& w) {
                           // True when the window manager reports the window as kept above, or
                           // when the description asked for it. The answer therefore holds even
                           // before the window is mapped.
                           return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0 ||
                                  w.description->always_on_top;
                         })));
  router.offer("window.is_closable", on_window(shell, flag([](ShellWindow& w) {
                                                 return gtk_window_get_deletable(w.window) != FALSE;
                                               })));
  router.offer("window.is_decorated", on_window(shell, flag([](ShellWindow& w) {
                                                  return gtk_window_get_decorated(w.window) !=
                                                         FALSE;
                                                })));
  router.offer("window.is_enabled",
               on_window(shell, flag([](ShellWindow& w) {
                           return gtk_widget_get_sensitive(GTK_WIDGET(w.window)) != FALSE;
                         })));
  router.offer("window.is_focused", on_window(shell, flag([](ShellWindow& w) {
                                                return gtk_window_is_active(w.window) != FALSE;
                                              })));
  router.offer("window.is_fullscreen",
               on_window(shell, flag([](ShellWindow& w) {
                           return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         })));
  router.offer("window.is_maximizable", on_window(shell, flag([](ShellWindow& w) {
                                                    // Both the description and GTK's resizable flag must
                                                    // allow it, the same condition
                                                    // internal_toggle_maximize acts on.
                                                    return w.description->maximizable &&
                                                           gtk_window_get_resizable(w.window) !=
                                                               FALSE;
                                                  })));
  router.offer("window.is_maximized", on_window(shell, flag([](ShellWindow& w) {
                                                  return gtk_window_is_maximized(w.window) != FALSE;
                                                })));
  router.offer("window.is_minimizable",
               on_window(shell, flag([](ShellWindow& w) { return w.description->minimizable; })));
  router.offer("window.is_minimized",
               on_window(shell, flag([](ShellWindow& w) {
                           return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
                         })));
  router.offer("window.is_resizable", on_window(shell, flag([](ShellWindow& w) {
                                                  return gtk_window_get_resizable(w.window) !=
                                                         FALSE;
                                                })));
  router.offer("window.is_visible",
               on_window(shell, flag([](ShellWindow& w) {
                           return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
                         })));
  // The title bar's double click of a page that draws its own title bar.
  router.offer("window.internal_toggle_maximize",
               on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 // A window that may not maximise or resize is left as it is, and the call still
                 // resolves null.
                 if (w.description->maximizable && gtk_window_get_resizable(w.window)) {
                   if (gtk_window_is_maximized(w.window)) {
                     gtk_window_unmaximize(w.window);
                   } else {
                     gtk_window_maximize(w.window);
                   }
                 }
                 out.write_null();
               }));

  // Each window has one web view, so a view's label and its window's label are the same.
  router.offer("webview.list", [&shell](Invocation&& call, const Caller&) {
    std::string out;
    JsonWriter writer(out, JsonLayout::Compact);
    writer.begin_array();
    for (const auto& each : shell.windows()) {
      writer.begin_object();
      writer.key("label");
      writer.write_string(each->description->label);
      writer.key("window_label");
      writer.write_string(each->description->label);
      writer.end_object();
    }
    writer.end_array();
    call.reply.resolve_json(std::move(out));
  });
  router.offer("webview.position", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 GtkAllocation a;
                 // The allocation is the view's place within the window, scaled to physical pixels
                 // like the window reads.
                 gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
                 write_position(out, std::int64_t{a.x} * scale_of(w),
                                std::int64_t{a.y} * scale_of(w));
               }));
  router.offer("webview.size", on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 GtkAllocation a;
                 gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
                 write_size(out, std::int64_t{a.width} * scale_of(w),
                            std::int64_t{a.height} * scale_of(w));
               }));
  // This relies on devtools_open, which the inspector's "closed" handler from connect_view also
  // clears. A close from the inspector's own button therefore does not make the next toggle try to
  // close it again.
  router.offer("webview.internal_toggle_devtools",
               on_window(shell, [](JsonWriter& out, ShellWindow& w) {
                 WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
                 if (w.devtools_open) {
                   webkit_web_inspector_close(inspector);
                   w.devtools_open = false;
                 } else {
                   webkit_web_inspector_show(inspector);
                   w.devtools_open = true;
                 }
                 out.write_null();
               }));
}

}  // namespace tarvo::shell
