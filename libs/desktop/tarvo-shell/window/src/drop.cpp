// Files dragged from outside onto the page become the page's drag-and-drop
// events, and the web view never opens a dropped file:
//   "shell:drag-enter" {"paths": [...], "position": {"x", "y"}}
//   "shell:drag-over"  {"position": {"x", "y"}}
//   "shell:drag-drop"  {"paths": [...], "position": {"x", "y"}}
//   "shell:drag-leave" null
// Positions are in the web view's own (CSS) pixels. Drags that start inside
// the page, or carry no file list, stay WebKit's.

#include "shell_impl.hpp"
#include "tarvo/json/json.hpp"

namespace tarvo::shell {

namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from inside the page
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

void write_position(json::JsonWriter& out, const FileDrag& drag) {
  out.key("position");
  out.begin_object();
  out.key("x").write_f64(drag.x);
  out.key("y").write_f64(drag.y);
  out.end_object();
}

std::string paths_payload(const FileDrag& drag) {
  std::string out;
  json::JsonWriter writer(out, json::JsonLayout::Compact);
  writer.begin_object();
  writer.key("paths");
  writer.begin_array();
  for (const std::string& p : drag.paths) writer.write_string(p);
  writer.end_array();
  write_position(writer, drag);
  writer.end_object();
  return out;
}

std::string position_payload(const FileDrag& drag) {
  std::string out;
  json::JsonWriter writer(out, json::JsonLayout::Compact);
  writer.begin_object();
  write_position(writer, drag);
  writer.end_object();
  return out;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  FileDrag& drag = w->drag;
  if (context != drag.context && !is_file_drag(context)) return FALSE;
  bool moved = drag.x != x || drag.y != y;
  drag.x = x;
  drag.y = y;
  if (context != drag.context) {
    drag = FileDrag{context, true, false, false, {}, double(x), double(y)};
    gtk_drag_get_data(widget, context, uri_list(), time);
  } else if (!drag.enter_pending && moved) {
    w->shell->emit_from_shell("shell:drag-over", position_payload(drag));
  }
  drag.leave_pending = false;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_deferred_leave(gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  if (w->drag.leave_pending) {
    w->drag = FileDrag{};
    w->shell->emit_from_shell("shell:drag-leave", "null");
  }
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  if (context != w->drag.context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop: a drop that follows at once
  // takes this leave back.
  w->drag.leave_pending = true;
  g_idle_add(on_deferred_leave, w);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                 gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  if (context != w->drag.context) return FALSE;
  w->drag.leave_pending = false;
  w->drag.drop_pending = true;
  w->drag.x = x;
  w->drag.y = y;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
             guint time, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  FileDrag& drag = w->drag;
  if (context != drag.context) return;
  // Ours alone: WebKit would open the file.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  drag.paths = std::move(paths);
  if (drag.enter_pending) {
    drag.enter_pending = false;
    w->shell->emit_from_shell("shell:drag-enter", paths_payload(drag));
  }
  if (drag.drop_pending) {
    w->shell->emit_from_shell("shell:drag-drop", paths_payload(drag));
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag = FileDrag{};
  }
}

}  // namespace

void connect_file_drops(Shell&, ShellWindow& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), &w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), &w);
}

}  // namespace tarvo::shell
