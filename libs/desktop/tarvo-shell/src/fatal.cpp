#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tarvo/core/fd_io.hpp"
#include "tarvo/shell/fatal.hpp"

namespace tarvo::shell {

void fatal_stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  // The whole line in one write where the descriptor takes it, no buffering:
  // the process is gone right after, and what other threads write to standard
  // error meanwhile does not land inside the line.
  (void)core::write_all(STDERR_FILENO, line);
  std::abort();
}

}  // namespace tarvo::shell
