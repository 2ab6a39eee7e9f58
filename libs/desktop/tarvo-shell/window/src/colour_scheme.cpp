// The desktop's colour scheme: the portal's "color-scheme" setting
// (org.freedesktop.appearance; 1 prefers dark, 2 prefers light, 0 has no
// preference) read once and followed through its change signal, over GIO's
// D-Bus connection (whose own worker thread does the watching). Without a
// session bus or a portal, GTK's theme setting decides.

#include <glib/gstdio.h>

#include <cstdlib>
#include <string>

#include "shell_impl.hpp"

namespace tarvo::shell {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// Whether a session bus can be reached without starting one: GIO would
// otherwise launch a bus of its own for a process that has none.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

bool cancelled(GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

ColourScheme::~ColourScheme() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void ColourScheme::start(std::function<void()> changed) {
  changed_ = std::move(changed);
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &theme_name, nullptr);
  bool dark_name = theme_name != nullptr &&
                   (g_str_has_suffix(theme_name, "-dark") || g_str_has_suffix(theme_name, ":dark"));
  g_free(theme_name);
  gtk_theme_ = prefer_dark || dark_name ? Theme::Dark : Theme::Light;
  if (!session_bus_known()) return;
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &ColourScheme::on_bus, this);
}

Theme ColourScheme::current() const { return portal_.value_or(gtk_theme_); }

void ColourScheme::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    // Cancelled means this object is gone: touch nothing.
    g_error_free(error);
    return;
  }
  auto* scheme = static_cast<ColourScheme*>(self);
  scheme->bus_ = bus;
  scheme->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      &ColourScheme::on_setting_changed, scheme, nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 3000, scheme->cancellable_, &ColourScheme::on_read,
                         scheme);
}

void ColourScheme::on_read(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    bool gone = cancelled(error);
    g_error_free(error);
    (void)gone;  // no portal, or this object is gone: GTK's setting stays
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  static_cast<ColourScheme*>(self)->set_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ColourScheme::on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                      const char*, GVariant* parameters, gpointer self) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    static_cast<ColourScheme*>(self)->set_portal_value(value);
  }
  g_variant_unref(value);
}

void ColourScheme::set_portal_value(GVariant* value) {
  // Older portals wrap the value in one more variant.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<Theme> theme;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(v)) {
      case 1:
        theme = Theme::Dark;
        break;
      case 2:
        theme = Theme::Light;
        break;
      default:
        break;
    }
  }
  g_variant_unref(v);
  portal_ = theme;
  if (changed_) changed_();
}

}  // namespace tarvo::shell
