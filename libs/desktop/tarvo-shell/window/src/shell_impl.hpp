#pragma once
// The shell over GTK 3 and WebKit2GTK 4.1. Everything here runs on the main
// thread, except MainThreadQueue::post and the event queue's emitters.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/shell/app.hpp"
#include "tarvo/shell/batch_pacing.hpp"
#include "tarvo/shell/main_queue.hpp"
#include "tarvo/shell/operations.hpp"
#include "tarvo/shell/page_bridge.hpp"
#include "tarvo/shell/router.hpp"

namespace tarvo::shell {

// Files dragged from outside onto a web view, between enter and drop/leave.
struct FileDrag {
  GdkDragContext* context = nullptr;  // the drag we follow; none when idle
  bool enter_pending = false;         // data asked for the enter event
  bool drop_pending = false;          // data asked for the drop event
  bool leave_pending = false;         // a leave that a drop may still cancel
  std::vector<std::string> paths;
  double x = 0, y = 0;
};

class Shell;
struct ShellWindow;

// A file dialog that a window's page asked for, while it is open, and the
// call it answers.
struct FileDialog {
  ShellWindow* window = nullptr;
  GtkFileChooserNative* dialog = nullptr;
  Reply reply;
  bool multiple = false;
};

// One window and its web view. Once GTK has destroyed the window, `window`
// and `view` are null and the shell keeps the record only for completions
// that still name it.
struct ShellWindow {
  Shell* shell = nullptr;
  const WindowDescription* description = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_loaded = false;
  bool batch_in_flight = false;  // an event script the page has not finished
  bool devtools_open = false;
  FileDrag drag;
  // Modal: while one is open, GTK takes the window's input from it.
  std::list<FileDialog> dialogs;
};

// The colour scheme the window follows: the desktop portal's setting where a
// portal answers, GTK's own otherwise.
class ColourScheme {
 public:
  ColourScheme() = default;
  ColourScheme(const ColourScheme&) = delete;
  ColourScheme& operator=(const ColourScheme&) = delete;
  ~ColourScheme();

  // Reads GTK's setting and starts following the portal (asynchronously,
  // over the session bus; nothing happens when there is neither).
  void start(std::function<void()> changed);
  Theme current() const;

 private:
  static void on_bus(GObject*, GAsyncResult*, gpointer);
  static void on_read(GObject*, GAsyncResult*, gpointer);
  static void on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GVariant*, gpointer);
  void set_portal_value(GVariant* value);

  Theme gtk_theme_ = Theme::Light;
  std::optional<Theme> portal_;  // none: no portal, or it has no preference
  std::function<void()> changed_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

class Shell {
 public:
  Shell(AppContext context, bool dialogs);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // After construction: starts the runtime and makes the handler.
  Result<void, ShellError> start(const HandlerFactory& make_handler);
  int run();
  // ShellBuilder::on_exit's, for the end of the loop.
  std::function<void()> on_exit;

  // ---- used by the operations ----
  const AppContext& context() const { return context_; }
  // Windows that GTK has not destroyed.
  ShellWindow* window_by_label(std::string_view label);
  const std::vector<std::unique_ptr<ShellWindow>>& windows() const { return windows_; }
  Theme theme_of(const ShellWindow& w) const;
  // An event of the shell's own (drag and drop) towards the page; dropped
  // when nobody listens or the queue is full: the main thread never waits.
  void emit_from_shell(std::string_view name, std::string payload);

 private:
  static void on_activate(GtkApplication*, gpointer self);
  static gboolean on_main_queue(gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer window);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer window);
  static void on_batch_done(GObject*, GAsyncResult*, gpointer);
  static gboolean on_rest_over(gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer window);
  // Every event of the display, before GTK routes it.
  static void on_display_event(GdkEvent* event, gpointer self);

  // The window, its view and the page bridge, as the description says; the
  // page starts loading.
  Result<void, std::string> create_window(const WindowDescription& description);
  // A content manager that injects the bridge and brings `w`'s page calls
  // to the shell.
  WebKitUserContentManager* page_bridge(ShellWindow& w);
  // The view's signals the shell follows: navigation, new windows, loads,
  // zoom keys, file drops, the inspector's close.
  void connect_view(ShellWindow& w);
  // The window manager (or the user through it) asks to close `w`: the
  // window goes, and with the last one the event loop ends (run()).
  void close_window(ShellWindow& w);
  // GTK is destroying `w`'s window (its view goes with it): nothing of the
  // shell touches either from here on.
  void forget_window(ShellWindow& w);
  void apply_theme();

  // A call from `w`'s page: through the router; its reply comes back through
  // the main-thread FIFO.
  void receive_call(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  // Main thread: call `id`, read, goes through the router (or its reading
  // failure is its answer).
  void route_call(std::uint64_t id, Result<PageCall, std::string> call, const Caller& caller,
                  Reply::Sink sink);
  // Main thread: the reply text of call `id` goes to its page.
  void send_reply(std::uint64_t id, std::string text);
  // Hands what the event queue holds to the pages that have loaded, one
  // call for the whole batch, the next batch once the pages have run it and
  // rested as the pacing says.
  void deliver_events();

  struct PendingCall {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    const ShellWindow* window = nullptr;  // whose page made the call
  };

  AppContext context_;
  bool dialogs_;
  Url origin_;  // of the page source
  GtkApplication* app_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::shared_ptr<MainThreadQueue> main_queue_ = std::make_shared<MainThreadQueue>();
  std::unique_ptr<Router> router_;
  PageEvents page_events_{events_};
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  // Destroyed windows, kept until the shell ends: a batch still in flight
  // names its window when it completes.
  std::vector<std::unique_ptr<ShellWindow>> closed_windows_;
  std::map<std::uint64_t, PendingCall> pending_;
  std::uint64_t next_call_ = 1;
  BatchPacing pacing_;    // on GLib's monotonic clock
  guint rest_timer_ = 0;  // ends the rest, while one is pending
  ColourScheme colours_;
  // Lets an asynchronous completion know whether the shell is still there.
  std::shared_ptr<Shell*> alive_ = std::make_shared<Shell*>(this);
};

// The script injected into every top-level document: window.__QUELTA__.
extern const char kBridgeScript[];

// window.*, webview.*: offered by the window.
void offer_window_operations(Router& router, Shell& shell);
// dialog.open, dialog.save.
void offer_dialog_operations(Router& router, Shell& shell);
// The dialogs of `w` that are still open go, unanswered: their calls end
// without a reply.
void close_dialogs(ShellWindow& w);
// Files dragged onto the page become its drag-and-drop events.
void connect_file_drops(Shell& shell, ShellWindow& w);
// Once the display's connection is lost: `release`, a line on standard error
// that names `product` and the display, and exit status 1. X11 only; call
// once the toolkit is up.
void watch_display_loss(std::function<void()> release, std::string_view product);

}  // namespace tarvo::shell
