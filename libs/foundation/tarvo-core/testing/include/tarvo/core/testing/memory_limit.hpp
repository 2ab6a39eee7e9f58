#pragma once
// Test support: work done in a child process whose address space may grow
// only a little beyond what it holds when the work starts, so that an
// allocation that does not fit fails (std::bad_alloc) as it would on a
// machine out of memory, without taking the test's own process down.
//
// AddressSanitizer reserves terabytes of address space for its shadow
// memory: under it such a limit cannot be set (kUnderAddressSanitizer).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "tarvo/core/fd_io.hpp"

namespace tarvo::core::testing {

// The child's answer: what `work` gave, or how the child ended instead
// ("killed by signal 6", "exit 3").
inline std::string in_child_with_memory_limit(std::size_t headroom,
                                              const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(out[0]);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    const std::string answer = work();
    ::_exit(write_all(out[1], answer) ? 0 : 3);
  }
  ::close(out[1]);
  std::string answer;
  (void)read_all(out[0], answer);
  ::close(out[0]);
  int status = 0;
  if (retry_interrupted([&] { return ::waitpid(child, &status, 0); }) != child) return "no status";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return answer;
}

}  // namespace tarvo::core::testing
