#include "tarvo/shell/batch_pacing.hpp"

#include <algorithm>

namespace tarvo::shell {

std::chrono::milliseconds BatchPacing::rest_left(Time now) const {
  if (now >= next_) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(next_ - now);
}

void BatchPacing::sent(Time now) { sent_ = now; }

void BatchPacing::ran(Time now, std::size_t waiting) {
  const Time took = now - sent_;
  const bool trickle = waiting < kTrickleEvents;
  next_ = now + (trickle ? std::max(took, Time{kLeastRest}) : took);
}

}  // namespace tarvo::shell
