#pragma once
// Whole reads and writes of a blocking descriptor (a file, a pipe, standard
// output or error): the system call made again when a signal interrupts it,
// a short write continued with the rest. The transports' non-blocking
// descriptors are not for these: their own I/O loop waits for readiness.
//
// write_all allocates nothing and makes no call but write(2), so it may be
// used where only async-signal-safe calls are allowed.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "tarvo/core/result.hpp"

namespace tarvo::core {

// `call()`, a system call that gives -1 and sets errno when it fails, made
// again for as long as a signal interrupts it.
template <class Call>
auto retry_interrupted(Call&& call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Appends what `fd` gives to `text` until its end, or until `text` holds
// `limit` bytes. Fails with the errno of the read that failed; what was read
// by then stays in `text`.
Result<void, int> read_all(int fd, std::string& text,
                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes every byte of `bytes` to `fd`. Fails with the errno of the write that
// failed, or with 0 for a write that took no byte; `written` says how many
// bytes went out, also when it fails.
//
// `go_on()` is asked before each write: once it says false the rest is left
// unwritten and the call fails with EINTR. A write interrupted by a signal
// before it wrote anything is made again only if go_on() still says so, which
// is how another thread ends a write blocked on a pipe nobody reads: it makes
// go_on() false, then sends the writing thread a signal whose action does not
// restart the call.
template <class GoOn>
Result<void, int> write_all(int fd, std::string_view bytes, GoOn&& go_on, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    if (!go_on()) return unexpected(EINTR);
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return unexpected(0);
    } else if (errno != EINTR) {
      return unexpected(errno);
    }
  }
  return {};
}

template <class GoOn>
Result<void, int> write_all(int fd, std::string_view bytes, GoOn&& go_on) {
  std::size_t written = 0;
  return write_all(fd, bytes, go_on, written);
}

inline Result<void, int> write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes, [] { return true; });
}

}  // namespace tarvo::core
