#include <tarvo/async/interval.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvo::async {

Interval::Interval(Clock::duration period)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

std::uint64_t Interval::next_index_after(Clock::time_point start, Clock::duration period,
                                         Clock::time_point now) noexcept {
  if (now < start) {
    return 0;
  }
  const auto elapsed = now - start;
  return static_cast<std::uint64_t>(elapsed / period) + 1;
}

asio::awaitable<Clock::time_point> Interval::tick() {
  if (!start_) {
    start_ = Clock::now();
    next_ = 1;
    co_return *start_;
  }
  const Clock::time_point due =
      saturating_add(*start_, period_ * static_cast<Clock::duration::rep>(next_));
  if (Clock::now() < due) {
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Whatever was missed while the task was away is skipped, not made up in a burst.
  next_ = next_index_after(*start_, period_, Clock::now());
  co_return due;
}

}  // namespace tarvo::async
