// Where a window's frames may go, and what a page's load means for its
// events.

#include "shell_impl.hpp"

namespace tarvo::shell {

// Lets a frame navigate only to a URI that is_allowed_navigation accepts for the shell's origin,
// always refuses new windows, and leaves every other decision type to WebKit by returning FALSE.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without a URI is ignored, like a refused one.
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

// Returning null gives WebKit no new view, so nothing opens.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  auto* w = static_cast<ShellWindow*>(window);
  switch (event) {
    // Clearing page_loaded here keeps deliver_events from sending batches to a page that is still
    // loading.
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
      // Events queued while no page had loaded go out now, unless a batch is in flight or the
      // pacing calls for a rest.
      w->shell->deliver_events();
      break;
    default:
      break;
  }
}

}  // namespace tarvo::shell
