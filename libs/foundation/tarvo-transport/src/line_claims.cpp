#include "tarvo/transport/line_claims.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace tarvo::transport {

Result<bool, int> LineClaims::claim(int fd) {
  std::lock_guard lock(mutex_);
  if (released_) return unexpected(ECANCELED);
  // Asked first: root may open a terminal that is in the mode already, and
  // turning the mode off at our close would end another holder's claim.
  int on = 0;
  const bool was_exclusive = ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
  if (::ioctl(fd, TIOCEXCL) != 0) return unexpected(errno);
  if (was_exclusive) return false;
  fds_.push_back(fd);
  return true;
}

void LineClaims::let_go(int fd) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(fds_.begin(), fds_.end(), fd);
  if (it == fds_.end()) return;
  (void)::ioctl(fd, TIOCNXCL);
  fds_.erase(it);
}

void LineClaims::release_all() {
  std::lock_guard lock(mutex_);
  for (const int fd : fds_) (void)::ioctl(fd, TIOCNXCL);
  fds_.clear();
  released_ = true;
}

std::size_t LineClaims::held() const {
  std::lock_guard lock(mutex_);
  return fds_.size();
}

}  // namespace tarvo::transport
