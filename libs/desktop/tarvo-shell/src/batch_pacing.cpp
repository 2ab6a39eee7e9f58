#include "tarvo/shell/batch_pacing.hpp"

#include <algorithm>
#include <cmath>

namespace tarvo::shell {

std::chrono::milliseconds BatchPacing::rest_left(Time now, bool queue_full, bool behind) const {
  const Time until = queue_full || behind ? due_ : next_;
  if (now >= until) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

void BatchPacing::sent(Time now) {
  sent_ = now;
  page_took_.reset();
}

void BatchPacing::page_took(double ms) {
  if (!std::isfinite(ms) || ms < 0) return;
  // Beyond an hour it is bounded by the time from sent to ran anyway; kept
  // below that, it converts without overflow.
  const Time took{std::llround(std::min(ms, 3'600'000.0) * 1000.0)};
  page_took_ = std::max(page_took_.value_or(Time{0}), took);
}

void BatchPacing::ran(Time now, std::size_t waiting) {
  const Time round_trip = now - sent_;
  const Time took =
      page_took_ ? std::min(round_trip, *page_took_ + Time{kPageClockStep}) : round_trip;
  trickle_ = waiting < kFloodBatch;
  due_ = now + took;
  next_ = trickle_ ? std::max(due_, now + Time{kLeastRest}) : due_;
}

}  // namespace tarvo::shell
