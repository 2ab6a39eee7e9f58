#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include "shell_impl.hpp"
#include "tarvo/shell/fatal.hpp"

namespace tarvo::shell {

// ---- builder and application -------------------------------------------------

ShellBuilder::ShellBuilder() = default;

ShellBuilder& ShellBuilder::plugin(Plugin plugin) {
  switch (plugin) {
    case Plugin::Dialog:
      dialogs_ = true;
      break;
  }
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(HandlerFactory make_handler) {
  make_handler_ = std::move(make_handler);
  return *this;
}

ShellBuilder& ShellBuilder::on_exit(std::function<void()> release) {
  on_exit_ = std::move(release);
  return *this;
}

Result<ShellApp, ShellError> ShellBuilder::build(AppContext context) && {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "cannot open the display";
    fatal_stop(fmt::format("Failed to initialize gtk backend!: {}", why));
  }
  // From here on the toolkit ends the process when the display goes away.
  const std::function<void()> release = on_exit_;
  watch_display_loss(release, context.config.identity.product_name);
  const AppConfig& config = context.config;
  std::set<std::string_view> labels;
  for (const WindowDescription& w : config.windows) {
    if (!labels.insert(w.label).second) {
      return tarvo::unexpected(ShellError{fmt::format("window label `{}` is used twice", w.label)});
    }
  }
  const Url& source = config.content.dev_url;
  if (source.scheme != "http" && source.scheme != "https") {
    return tarvo::unexpected(
        ShellError{fmt::format("the page source `{}` is not an HTTP address", source.text)});
  }
  auto shell = std::make_unique<Shell>(std::move(context), dialogs_);
  shell->on_exit = release;
  auto started = shell->start(make_handler_);
  if (!started) return tarvo::unexpected(std::move(started.error()));
  return ShellApp(std::move(shell));
}

ShellApp::ShellApp(std::unique_ptr<Shell> shell) : shell_(std::move(shell)) {}
ShellApp::ShellApp(ShellApp&&) noexcept = default;
ShellApp& ShellApp::operator=(ShellApp&&) noexcept = default;
ShellApp::~ShellApp() = default;

int ShellApp::run() { return shell_->run(); }

// ---- the shell -------------------------------------------------------------------

Shell::Shell(AppContext context, bool dialogs)
    : context_(std::move(context)), dialogs_(dialogs), origin_(context_.config.content.dev_url) {}

Shell::~Shell() {
  // GTK's own handler again: this one names the shell.
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  main_queue_->close();
  g_idle_remove_by_data(this);
  if (rest_timer_ != 0) g_source_remove(rest_timer_);
  for (auto& [id, call] : pending_) {
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.js);
  }
  pending_.clear();
  if (icon_ != nullptr) g_object_unref(icon_);
  if (app_ != nullptr) g_object_unref(app_);
}

Result<void, ShellError> Shell::start(const HandlerFactory& make_handler) {
  try {
    runtime_ = std::make_unique<async::Runtime>();
  } catch (const std::exception& e) {
    return tarvo::unexpected(
        ShellError{fmt::format("cannot start the asynchronous runtime: {}", e.what())});
  }
  CommandHandler handler;
  try {
    if (make_handler) handler = make_handler(*runtime_, AppHandle(events_));
  } catch (const std::exception& e) {
    return tarvo::unexpected(
        ShellError{fmt::format("cannot make the command handler: {}", e.what())});
  }
  router_ = std::make_unique<Router>(context_.grants, std::move(handler));
  offer_app_operations(*router_, context_);
  page_events_.offer(*router_);
  offer_path_operations(*router_, context_);
  offer_window_operations(*router_, *this);
  if (dialogs_) offer_dialog_operations(*router_, *this);

  // Any thread: one idle callback per batch of jobs.
  main_queue_->set_wakeup([this] { g_idle_add(&Shell::on_main_queue, this); });
  std::shared_ptr<MainThreadQueue> queue = main_queue_;
  events_->set_wakeup([queue, this] { queue->post([this] { deliver_events(); }); });

  const Icon& icon = context_.default_window_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // Refers to the pixels in place; they live as long as the program.
    icon_ = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
  }
  const AppConfig& config = context_.config;
  app_ = gtk_application_new(
      config.identifier_as_app_id ? config.identity.identifier.c_str() : nullptr,
      G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(&Shell::on_activate), this);
  return {};
}

int Shell::run() {
  int code = g_application_run(G_APPLICATION(app_), 0, nullptr);
  if (on_exit) on_exit();
  // Commands still running end here: their tasks are dropped, and with them
  // their replies, which no page waits for any more.
  runtime_->shutdown();
  main_queue_->close();
  router_.reset();  // the handler and whatever it holds, while the runtime still exists
  return code;
}

ShellWindow* Shell::window_by_label(std::string_view label) {
  for (auto& w : windows_) {
    if (w->description->label == label) return w.get();
  }
  return nullptr;
}

Theme Shell::theme_of(const ShellWindow& w) const {
  return w.description->theme.value_or(colours_.current());
}

void Shell::on_activate(GtkApplication*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Before GTK's own handling, which stays as it is for everything else.
  gdk_event_handler_set(&Shell::on_display_event, shell, nullptr);
  if (shell->icon_ != nullptr) gtk_window_set_default_icon(shell->icon_);
  shell->colours_.start([shell] { shell->apply_theme(); });
  shell->apply_theme();
  for (const WindowDescription& d : shell->context_.config.windows) {
    if (!d.create) continue;
    auto made = shell->create_window(d);
    if (!made) fatal_stop(fmt::format("Failed to setup app: {}", made.error()));
  }
  // Nothing more to do: the application has no setup step of its own, and the
  // router was in place (start) before the first window was made, so a
  // page's calls are served from its first one on.
}

void Shell::apply_theme() {
  if (context_.config.windows.empty()) return;
  // GTK's preference is one for the process: the first window's decides.
  const WindowDescription& first = context_.config.windows.front();
  Theme theme = first.theme.value_or(colours_.current());
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == Theme::Dark ? TRUE : FALSE, nullptr);
}

// ---- a window's end ------------------------------------------------------------------

void Shell::on_display_event(GdkEvent* event, gpointer self) {
  // GTK drops a window's close request while another window holds its
  // input (the modal file dialog a page opened, a popup of the page): the
  // request never reaches the window. A close of a window of ours is ours.
  if (event->type == GDK_DELETE) {
    auto* shell = static_cast<Shell*>(self);
    for (auto& w : shell->windows_) {
      if (w->window != nullptr &&
          gtk_widget_get_window(GTK_WIDGET(w->window)) == event->any.window) {
        return shell->close_window(*w);
      }
    }
  }
  gtk_main_do_event(event);
}

void Shell::close_window(ShellWindow& w) {
  // As GTK does for a close nobody refuses. Its destroy handler lets go of
  // all the window held; once no window of the application is left, the
  // event loop ends and with it the program (run()).
  gtk_widget_destroy(GTK_WIDGET(w.window));
}

void Shell::on_window_destroy(GtkWidget*, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  w->shell->forget_window(*w);
}

void Shell::forget_window(ShellWindow& w) {
  if (w.view == nullptr) return;
  // The view still stands here (its container destroys it after this
  // handler): none of its signals reaches the shell any more.
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w.view), &w);
  while (g_idle_remove_by_data(&w)) {
  }
  // Its dialogs go with it, and with them their hold on its input.
  close_dialogs(w);
  // Calls of its page that are still being answered: their replies have no
  // page to go to and are dropped when they come.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.window != &w) {
      ++it;
      continue;
    }
    webkit_script_message_reply_unref(it->second.reply);
    g_object_unref(it->second.js);
    it = pending_.erase(it);
  }
  const bool had_page = w.page_loaded;
  w.window = nullptr;
  w.view = nullptr;
  w.page_loaded = false;
  w.drag = FileDrag{};
  auto it =
      std::find_if(windows_.begin(), windows_.end(),
                   [&](const std::unique_ptr<ShellWindow>& each) { return each.get() == &w; });
  if (it != windows_.end()) {
    closed_windows_.push_back(std::move(*it));
    windows_.erase(it);
  }
  bool any_loaded = false;
  for (auto& each : windows_) any_loaded = any_loaded || each->page_loaded;
  if (!any_loaded && rest_timer_ != 0) {
    g_source_remove(rest_timer_);
    rest_timer_ = 0;
  }
  // Its page's listeners go as with a navigation, and with them what was
  // queued for it: emitters waiting for room go on, and nothing more is
  // queued for a page that is gone.
  if (had_page || !any_loaded) page_events_.reset();
}

}  // namespace tarvo::shell
