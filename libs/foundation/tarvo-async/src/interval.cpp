#include "tarvo/async/interval.hpp"

#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace tarvo::async {

namespace {
Clock::duration positive(Clock::duration period) {
  return period > Clock::duration::zero() ? period : Clock::duration(1);
}
}  // namespace

Interval::Interval(Clock::duration period) : period_(positive(period)) {}
Interval::Interval(Clock::duration period, Clock::time_point first)
    : period_(positive(period)), start_(first) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&& other) noexcept {
  if (this != &other) {
    // The watch first: its reaction names this Interval's timer.
    watch_ = std::move(other.watch_);
    timer_ = std::move(other.timer_);
    period_ = other.period_;
    start_ = other.start_;
    next_ = other.next_;
  }
  return *this;
}
Interval::~Interval() = default;

std::uint64_t Interval::next_index_after(Clock::time_point start, Clock::duration period,
                                         Clock::time_point now) noexcept {
  if (now < start) {
    return 0;
  }
  const auto elapsed = now - start;
  return static_cast<std::uint64_t>(elapsed / period) + 1;
}

Clock::time_point Interval::grid_instant(Clock::time_point at, Clock::duration step) noexcept {
  if (step <= Clock::duration::zero()) return at;
  const Clock::duration since_epoch = at.time_since_epoch();
  Clock::duration past = since_epoch % step;
  if (past < Clock::duration::zero()) past += step;
  if (past == Clock::duration::zero()) return at;
  return saturating_add(at, step - past);
}

Clock::time_point Interval::next_due() {
  if (!start_) start_ = Clock::now();
  return saturating_add(*start_, period_ * static_cast<Clock::duration::rep>(next_));
}

asio::awaitable<Clock::time_point> Interval::tick() {
  const Clock::time_point due = next_due();
  if (Clock::now() < due) {
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Whatever was missed while the task was away is skipped, not made up in a burst.
  next_ = next_index_after(*start_, period_, Clock::now());
  co_return due;
}

asio::awaitable<std::optional<Clock::time_point>> Interval::tick(CancellationToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  const Clock::time_point due = next_due();
  if (Clock::now() < due) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
    // The watch runs on this task's strand, so it meets the timer either
    // waiting or between two waits, and a wait not begun yet sees the token
    // first.
    if (!watch_.watching()) {
      watch_ = TokenWatch(ex, token, [timer = timer_.get()] { timer->cancel(); });
    }
    timer_->expires_at(due);
    std::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (token.is_cancelled()) co_return std::nullopt;
    // Cut short without the token: this task itself was cancelled.
    if (ec) throw asio::system_error(ec);
  }
  next_ = next_index_after(*start_, period_, Clock::now());
  co_return due;
}

}  // namespace tarvo::async
