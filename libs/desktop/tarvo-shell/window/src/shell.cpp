#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>

#include "shell_impl.hpp"
#include "tarvo/shell/fatal.hpp"
#include "tarvo/shell/page_bridge.hpp"

namespace tarvo::shell {

namespace {

BatchPacing::Time monotonic_now() { return BatchPacing::Time{g_get_monotonic_time()}; }

// A page call whose text is longer than this is read on a worker, not on
// the main thread (a whole project takes tens of milliseconds to read).
constexpr std::size_t kReadOnMainThread = 64 * 1024;

// What an unfinished batch needs to find its window again. It holds a
// reference to the view, so the view the call runs on outlives the call even
// when GTK destroys the window meanwhile.
struct BatchDone {
  std::weak_ptr<Shell*> shell;
  ShellWindow* window;
  WebKitWebView* view;
};

Result<std::string, std::string> page_url(const Url& source, std::string_view page) {
  if (page.empty() || page == "index.html") return source.text;
  GError* error = nullptr;
  std::string relative(page);
  gchar* resolved =
      g_uri_resolve_relative(source.text.c_str(), relative.c_str(), G_URI_FLAGS_NONE, &error);
  if (resolved == nullptr) {
    std::string message = fmt::format("invalid page `{}`: {}", page, error->message);
    g_error_free(error);
    return tarvo::unexpected(std::move(message));
  }
  std::string out = resolved;
  g_free(resolved);
  return out;
}

gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* v = WEBKIT_WEB_VIEW(view);
  double level = webkit_web_view_get_zoom_level(v);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(v, level * 1.1);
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

}  // namespace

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

Result<ShellApp, ShellError> ShellBuilder::build(AppContext context) && {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "cannot open the display";
    fatal_stop(fmt::format("Failed to initialize gtk backend!: {}", why));
  }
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
  GtkWindow* win = GTK_WINDOW(gtk_application_window_new(app_));
  w->window = win;
  gtk_window_set_title(win, d.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(d.size.width), static_cast<int>(d.size.height));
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
  gtk_window_set_skip_pager_hint(win, d.skip_taskbar);
  if (d.window_classname) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(win, d.window_classname->c_str(), d.window_classname->c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (parent != nullptr) gtk_window_set_transient_for(win, parent->window);
  if (d.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win)))) {
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }
  if (!d.maximizable || !d.minimizable || !d.closable || !d.resizable) {
    g_signal_connect_after(win, "realize", G_CALLBACK(on_realize_functions),
                           const_cast<WindowDescription*>(&d));
  }

  // The web view, its settings and the page bridge.
  WebKitWebContext* web_context = nullptr;
  if (d.incognito) {
    web_context = webkit_web_context_new_ephemeral();
  } else if (d.data_directory) {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", d.data_directory->c_str(),
                                        "base-cache-directory", d.data_directory->c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  if (d.proxy_url) {
    WebKitWebContext* ctx = web_context != nullptr ? web_context : webkit_web_context_get_default();
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(d.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(ctx), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, d.javascript_enabled);
  // Developer tools are there unless the description turns them off, so the
  // page's toggle works.
  webkit_settings_set_enable_developer_extras(settings, d.devtools.value_or(true));
  if (d.user_agent) webkit_settings_set_user_agent(settings, d.user_agent->c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::quelta",
                   G_CALLBACK(&Shell::on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quelta",
                                                                         nullptr);

  GObject* view_object =
      web_context != nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                  settings, "web-context", web_context, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                  settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (web_context != nullptr) g_object_unref(web_context);
  w->view = WEBKIT_WEB_VIEW(view_object);

  if (d.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (d.background_color) {
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, d.background_color->c_str())) {
      webkit_web_view_set_background_color(w->view, &colour);
    }
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(&Shell::on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Shell::on_load_changed), w.get());
  if (d.zoom_hotkeys_enabled) {
    g_signal_connect(win, "key-press-event", G_CALLBACK(on_zoom_key), w->view);
  }
  if (d.drag_drop_enabled) connect_file_drops(*this, *w);
  // The inspector's own close button closes it too.
  g_signal_connect(webkit_web_view_get_inspector(w->view), "closed",
                   G_CALLBACK(+[](WebKitWebInspector*, gpointer window) {
                     static_cast<ShellWindow*>(window)->devtools_open = false;
                   }),
                   w.get());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(win, "destroy", G_CALLBACK(&Shell::on_window_destroy), w.get());

  if (d.maximized) gtk_window_maximize(win);
  if (d.fullscreen) gtk_window_fullscreen(win);
  webkit_web_view_load_uri(w->view, url->c_str());
  if (d.visible) {
    gtk_widget_show_all(GTK_WIDGET(win));
  } else {
    gtk_widget_show(GTK_WIDGET(w->view));
  }
  windows_.push_back(std::move(w));
  return {};
}

// ---- calls and replies ---------------------------------------------------------

gboolean Shell::on_main_queue(gpointer self) {
  static_cast<Shell*>(self)->main_queue_->run_pending();
  return G_SOURCE_REMOVE;
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  w->shell->receive_call(*w, value, reply);
  return TRUE;
}

void Shell::receive_call(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::uint64_t id = next_call_++;
  pending_[id] = PendingCall{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), &w};
  // Whatever thread answers, the answer reaches the page from the main
  // thread, in the order answered. Its text is written on the answering
  // thread: a large result costs the main thread only its hand-over.
  std::shared_ptr<MainThreadQueue> queue = main_queue_;
  Reply::Sink sink = [queue, this, id](ReplyOutcome outcome) {
    queue->post([this, id, text = reply_text(std::move(outcome))]() mutable {
      send_reply(id, std::move(text));
    });
  };
  const char* uri = webkit_web_view_get_uri(w.view);
  const std::string& label = w.description->label;
  Caller caller{label, label, uri != nullptr && same_origin(origin_, uri)};
  if (!jsc_value_is_string(value)) {
    route_call(id, tarvo::unexpected(std::string("malformed page call: not a text")), caller,
               std::move(sink));
    return;
  }
  std::unique_ptr<gchar, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  const std::string_view call(text.get());
  if (call.size() <= kReadOnMainThread) {
    route_call(id, parse_page_call(call), caller, std::move(sink));
    return;
  }
  // A large call (a whole project) is read on a worker; the main thread
  // routes it once it is read and meanwhile draws and answers other calls.
  // Calls are not ordered among each other, so a small call made after it
  // may be routed first.
  asio::post(runtime_->make_strand(), [this, queue, id, caller, sink = std::move(sink),
                                       text = std::move(text)]() mutable {
    auto read = parse_page_call(std::string_view(text.get()));
    text.reset();
    queue->post([this, id, caller, sink = std::move(sink), read = std::move(read)]() mutable {
      route_call(id, std::move(read), caller, std::move(sink));
    });
  });
}

void Shell::route_call(std::uint64_t id, Result<PageCall, std::string> call, const Caller& caller,
                       Reply::Sink sink) {
  // The window was destroyed while its call was read: nobody waits for it.
  if (!pending_.contains(id)) return;
  if (!call) {
    Reply(std::string(), std::move(sink)).reject(std::move(call.error()));
    return;
  }
  std::string command = call->command;
  router_->route(Invocation{std::move(call->command), std::move(call->args),
                            Reply(std::move(command), std::move(sink))},
                 caller);
}

void Shell::send_reply(std::uint64_t id, std::string text) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingCall call = it->second;
  pending_.erase(it);
  // A string made from bytes is the cheap way in: the text is not widened
  // to UTF-16 first (a large reply otherwise held the main thread for a
  // tenth of a second or more).
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  JSCValue* value = jsc_value_new_string_from_bytes(call.js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.js);
}

// ---- events towards the page -------------------------------------------------------

void Shell::emit_from_shell(std::string_view name, std::string payload) {
  (void)events_->try_emit(std::string(name), std::move(payload));
}

static_assert(BatchPacing::kTrickleBatch == EventQueue::kDefaultCapacity,
              "the batch after a trickle's rest takes everything the queue towards the page holds");

void Shell::deliver_events() {
  bool any_loaded = false;
  for (auto& w : windows_) {
    // The next batch waits until the page has run the last one: a slow page
    // leaves the events in the bounded queue, and its emitters wait.
    if (w->batch_in_flight) return;
    any_loaded = any_loaded || w->page_loaded;
  }
  // Until a page has loaded the events stay queued; a navigation drops them.
  if (!any_loaded) return;
  // A page that is resting delivers when the rest is over, or once the
  // queue is full (a trickle's rest is then cut short) or an emitter falls
  // behind (any rest is).
  const bool full = events_->size() >= events_->capacity();
  const bool behind = events_->hurried();
  if (rest_timer_ != 0) {
    if (!full && !behind) return;
    g_source_remove(rest_timer_);
    rest_timer_ = 0;
  }
  const BatchPacing::Time now = monotonic_now();
  if (const std::chrono::milliseconds rest = pacing_.rest_left(now, full, behind);
      rest.count() > 0) {
    rest_timer_ = g_timeout_add(static_cast<guint>(rest.count()), &Shell::on_rest_over, this);
    return;
  }
  // This thread comes back for the next batch by itself (after the page ran
  // this one and rested): the events queued meanwhile need not wake it.
  std::vector<QueuedEvent> batch = events_->take_and_return(pacing_.batch_limit());
  if (batch.empty()) return;
  // The batch goes as an argument, not as script text: the page parses it
  // with one JSON.parse, and no part of it is compiled as code.
  std::string text = batch_json(batch);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "batch",
                        g_variant_new_take_string(g_strndup(text.data(), text.size())));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  static constexpr std::string_view kBody = "window.__QUELTA__.__deliver(batch);";
  pacing_.sent(now);
  for (auto& w : windows_) {
    if (!w->page_loaded) continue;
    w->batch_in_flight = true;
    webkit_web_view_call_async_javascript_function(
        w->view, kBody.data(), static_cast<gssize>(kBody.size()), arguments, nullptr, nullptr,
        nullptr, &Shell::on_batch_done,
        new BatchDone{alive_, w.get(), WEBKIT_WEB_VIEW(g_object_ref(w->view))});
  }
  g_variant_unref(arguments);
}

gboolean Shell::on_rest_over(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->rest_timer_ = 0;
  shell->deliver_events();
  return G_SOURCE_REMOVE;
}

void Shell::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BatchDone> done(static_cast<BatchDone*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  g_object_unref(done->view);
  std::shared_ptr<Shell*> alive = done->shell.lock();
  if (!alive) return;
  Shell& shell = **alive;
  done->window->batch_in_flight = false;
  for (auto& w : shell.windows_) {
    if (w->batch_in_flight) return;
  }
  // The pages have all run it: their rest begins.
  shell.pacing_.ran(monotonic_now(), shell.events_->size());
  shell.deliver_events();
}

// ---- a window's end ------------------------------------------------------------------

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

// ---- navigation ------------------------------------------------------------------------

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_allowed_navigation(w->shell->origin_, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      w->page_loaded = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: the old page's listeners and its queued events go.
      w->page_loaded = false;
      w->shell->page_events_.reset();
      break;
    case WEBKIT_LOAD_FINISHED:
      w->page_loaded = true;
      w->shell->deliver_events();
      break;
    default:
      break;
  }
}

}  // namespace tarvo::shell
