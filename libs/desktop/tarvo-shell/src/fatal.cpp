#include <unistd.h>

#include <cstdlib>

#include "tarvo/core/fd_io.hpp"
#include "tarvo/shell/fatal.hpp"

namespace tarvo::shell {

void fatal_stop(std::string_view message) {
  // Straight to the descriptor, without a buffer or an allocation: the
  // process is gone right after, and this may run where the heap is not to
  // be trusted.
  (void)core::write_all(STDERR_FILENO, message);
  (void)core::write_all(STDERR_FILENO, "\n");
  std::abort();
}

}  // namespace tarvo::shell
