#include "tarvo/async/interval.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvo::async {

// Lives as long as the Interval, or as the token's watch if that is longer; used
// only on the strand of the task that ticks.
struct Interval::Race {
  explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
  ~Race() = default;
  asio::steady_timer timer;
  // Takes the watch off the token.
  asio::cancellation_signal unwatch;
  bool watching = false;
};

Interval::Interval(Clock::duration period, Clock::duration slack)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      slack_(slack > Clock::duration::zero() ? slack : Clock::duration::zero()) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&& other) noexcept {
  if (this != &other) {
    if (race_ && race_->watching) race_->unwatch.emit(asio::cancellation_type::terminal);
    period_ = other.period_;
    slack_ = other.slack_;
    start_ = other.start_;
    next_ = other.next_;
    race_ = std::move(other.race_);
  }
  return *this;
}
Interval::~Interval() {
  if (race_ && race_->watching) race_->unwatch.emit(asio::cancellation_type::terminal);
}

std::uint64_t Interval::next_index_after(Clock::time_point start, Clock::duration period,
                                         Clock::time_point now) noexcept {
  if (now < start) {
    return 0;
  }
  const auto elapsed = now - start;
  return static_cast<std::uint64_t>(elapsed / period) + 1;
}

Clock::time_point Interval::completion_for(Clock::time_point due, Clock::duration slack) noexcept {
  if (slack <= Clock::duration::zero()) return due;
  const Clock::duration since_epoch = due.time_since_epoch();
  Clock::duration past = since_epoch % slack;
  if (past < Clock::duration::zero()) past += slack;
  if (past == Clock::duration::zero()) return due;
  return saturating_add(due, slack - past);
}

bool Interval::begin_if_first() {
  if (start_) return false;
  start_ = Clock::now();
  next_ = 1;
  return true;
}

Clock::time_point Interval::next_due() const {
  return saturating_add(*start_, period_ * static_cast<Clock::duration::rep>(next_));
}

asio::awaitable<Clock::time_point> Interval::tick() {
  if (begin_if_first()) co_return *start_;
  const Clock::time_point due = next_due();
  if (Clock::now() < due) {
    asio::steady_timer timer(co_await asio::this_coro::executor, completion_for(due, slack_));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Whatever was missed while the task was away is skipped, not made up in a burst.
  next_ = next_index_after(*start_, period_, Clock::now());
  co_return due;
}

asio::awaitable<std::optional<Clock::time_point>> Interval::tick(CancellationToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  if (begin_if_first()) co_return *start_;
  const Clock::time_point due = next_due();
  if (Clock::now() < due) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (!race_) race_ = std::make_shared<Race>(ex);
    if (!race_->watching) {
      // A cancelled token cuts the wait short; the watch runs on this task's
      // strand, so it meets the timer either waiting or not yet waiting, and
      // a wait not begun yet sees the token first.
      race_->watching = true;
      token.async_wait(
          ex, asio::bind_cancellation_slot(race_->unwatch.slot(),
                                           [race = std::weak_ptr<Race>(race_)](std::error_code ec) {
                                             if (ec) return;  // taken off
                                             if (auto r = race.lock()) r->timer.cancel();
                                           }));
    }
    race_->timer.expires_at(completion_for(due, slack_));
    std::error_code ec;
    co_await race_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (token.is_cancelled()) co_return std::nullopt;
    // Cut short without the token: this task itself was cancelled.
    if (ec) throw asio::system_error(ec);
  }
  next_ = next_index_after(*start_, period_, Clock::now());
  co_return due;
}

}  // namespace tarvo::async
