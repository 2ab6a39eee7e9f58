// Events towards the page: batches out of the event queue, paced.

#include <chrono>
#include <memory>

#include "shell_impl.hpp"
#include "tarvo/shell/page_bridge.hpp"

namespace tarvo::shell {

namespace {

BatchPacing::Time monotonic_now() { return BatchPacing::Time{g_get_monotonic_time()}; }

// What an unfinished batch needs to find its window again. It holds a
// reference to the view, so the view the call runs on outlives the call even
// when GTK destroys the window meanwhile.
struct BatchDone {
  std::weak_ptr<Shell*> shell;
  ShellWindow* window;
  WebKitWebView* view;
};

}  // namespace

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
  // queue is full or an emitter falls behind: a trickle's rest is then cut
  // short to as long as the page took.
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
  // Its answer is how long the page spent on it (ms, by its own clock).
  static constexpr std::string_view kBody = "return window.__QUELTA__.__deliver(batch);";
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
  // An answer that is no number (a page that navigated meanwhile, a batch
  // that failed) says nothing of what the page took.
  const bool said = value != nullptr && jsc_value_is_number(value);
  const double took_ms = said ? jsc_value_to_double(value) : 0.0;
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  g_object_unref(done->view);
  std::shared_ptr<Shell*> alive = done->shell.lock();
  if (!alive) return;
  Shell& shell = **alive;
  done->window->batch_in_flight = false;
  if (said) shell.pacing_.page_took(took_ms);
  for (auto& w : shell.windows_) {
    if (w->batch_in_flight) return;
  }
  // The pages have all run it: their rest begins, as long as they spent on
  // it, not as long as it waited for them.
  shell.pacing_.ran(monotonic_now(), shell.events_->size());
  shell.deliver_events();
}

}  // namespace tarvo::shell
