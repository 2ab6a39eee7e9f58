#pragma once
// TokenWatch: a cancellation token watched once for the whole life of a loop
// that waits again and again (a session's frame reads, an interval's ticks),
// where a race per wait (race.hpp) would cost several task hops on every
// wait. When the token is cancelled, the watch calls the loop's reaction,
// which cuts short whatever the loop waits for (cancels its timer, emits the
// signal its read runs under).
//
//   TokenWatch watch(strand, token, [timer] { timer->cancel(); });
//   for (;;) {
//     if (token.is_cancelled()) break;  // looked at first, as a race would
//     ... wait on the timer ...
//   }
//
// The reaction runs on `strand`, the executor of the loop that owns the
// watch, at most once, and never after stop() or the watch's end: what it
// touches needs to live only as long as the watch. The watch is made,
// stopped and dropped on that strand too. A token cancelled while the loop
// is between two waits finds nothing to cut: the loop sees it when it looks
// at the token before its next wait.

#include "tarvo/async/cancellation.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace tarvo::async {

class TokenWatch {
 public:
  // Watches nothing.
  TokenWatch() = default;
  // Watches `token` from now on; `on_cancel` runs on `strand` once it is
  // cancelled (soon after, when it already is).
  TokenWatch(const asio::any_io_executor& strand, const CancellationToken& token,
             std::function<void()> on_cancel);
  // A watch moved from watches nothing; one assigned to stops its own first.
  TokenWatch(TokenWatch&&) noexcept = default;
  TokenWatch& operator=(TokenWatch&& other) noexcept;
  // Stops.
  ~TokenWatch();

  // Takes the watch off the token: the reaction does not run any more.
  // Idempotent.
  void stop() noexcept;
  bool watching() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::async
