// The page's calls into the shell and their replies.

#include <asio/post.hpp>

#include <memory>

#include "shell_impl.hpp"
#include "tarvo/shell/page_bridge.hpp"

namespace tarvo::shell {

namespace {

// A page call whose text is longer than this is read on a worker, not on
// the main thread (a whole project takes tens of milliseconds to read).
constexpr std::size_t kReadOnMainThread = 64 * 1024;

}  // namespace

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

}  // namespace tarvo::shell
