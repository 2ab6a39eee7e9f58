/*
 * Appends a descriptor's bytes to a string in chunks of up to 64 KiB. It stops at end of file or
 * once the string holds limit bytes, and returns errno on a failed read, keeping bytes read before
 * it.
 */
#include "tarvo/core/fd_io.hpp"

#include <algorithm>

namespace tarvo::core {

Result<void, int> read_all(int fd, std::string& text, std::size_t limit) {
  char buf[64 * 1024];
  while (text.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - text.size());
    const ssize_t n = retry_interrupted([&] { return ::read(fd, buf, want); });
    if (n < 0) return unexpected(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarvo::core
