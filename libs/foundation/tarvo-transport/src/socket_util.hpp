#pragma once
// Small helpers over plain socket descriptors, shared by the TCP and UDP code.

#include <string>

#include "tarvo/transport/error.hpp"

namespace tarvo::transport::detail {

// Io carrying a text of our own around an OS error ("failed to bind ...: {}").
inline TransportError io_error_with_text(int errnum, std::string text) {
  return {TransportError::Io{std::move(text), errnum}};
}

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard();
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace tarvo::transport::detail
