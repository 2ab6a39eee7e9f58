#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tarvo/shell/fatal.hpp"

namespace tarvo::shell {

void fatal_stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, no buffering: the process is gone right after.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace tarvo::shell
