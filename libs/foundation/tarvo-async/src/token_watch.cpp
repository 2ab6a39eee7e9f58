#include "tarvo/async/token_watch.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <system_error>
#include <utility>

namespace tarvo::async {

// Held by the token's waiter as long as it waits, and by the watch.
struct TokenWatch::State {
  // Takes the waiter off the token.
  asio::cancellation_signal unwatch;
  // Cleared by stop(): a waiter already completed, its handler queued on the
  // strand, then finds nothing to call.
  std::function<void()> on_cancel;
};

TokenWatch::TokenWatch(const asio::any_io_executor& strand, const CancellationToken& token,
                       std::function<void()> on_cancel)
    : state_(std::make_shared<State>()) {
  state_->on_cancel = std::move(on_cancel);
  token.async_wait(strand, asio::bind_cancellation_slot(
                               state_->unwatch.slot(), [state = state_](std::error_code ec) {
                                 if (ec) return;  // taken off
                                 if (auto react = std::exchange(state->on_cancel, nullptr)) {
                                   react();
                                 }
                               }));
}

TokenWatch& TokenWatch::operator=(TokenWatch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

TokenWatch::~TokenWatch() { stop(); }

void TokenWatch::stop() noexcept {
  if (!state_) return;
  state_->on_cancel = nullptr;
  state_->unwatch.emit(asio::cancellation_type::terminal);
  state_.reset();
}

}  // namespace tarvo::async
