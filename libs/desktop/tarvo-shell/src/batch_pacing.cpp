#include "tarvo/shell/batch_pacing.hpp"

#include <algorithm>

namespace tarvo::shell {

std::chrono::milliseconds BatchPacing::rest_left(Time now, bool queue_full, bool behind) const {
  const Time until = queue_full || behind ? due_ : next_;
  if (now >= until) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

void BatchPacing::sent(Time now) { sent_ = now; }

void BatchPacing::ran(Time now, std::size_t waiting) {
  const Time took = now - sent_;
  trickle_ = waiting < kFloodBatch;
  due_ = now + took;
  next_ = trickle_ ? std::max(due_, now + Time{kLeastRest}) : due_;
}

}  // namespace tarvo::shell
