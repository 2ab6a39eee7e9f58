#include "quelta/app/process_end.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "tarvo/core/fd_io.hpp"

namespace quelta::app {

namespace {

constexpr std::array kEndSignals{SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler tells the watcher through: a signal
// handler reaches nothing but static storage.
int signal_pipe = -1;

void on_end_signal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  (void)!::write(signal_pipe, &byte, 1);
  errno = saved;
}

[[noreturn]] void end_as_the_signal_would(int signo) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signo, &plain, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signo);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  ::raise(signo);
  // Not reached for the three end signals, whose default action ends the
  // process; the status says which signal it was all the same.
  ::_exit(128 + signo);
}

}  // namespace

void release_lines_on_signals(tarvo::transport::LineClaimsPtr lines) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  signal_pipe = fds[1];
  for (const int signo : kEndSignals) {
    struct sigaction was {};
    ::sigaction(signo, nullptr, &was);
    // A program started with a signal ignored (a background job's SIGINT)
    // keeps it ignored.
    if (was.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = on_end_signal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signo, &handler, nullptr);
  }
  std::thread([read_end = fds[0], lines = std::move(lines)] {
    unsigned char signo = 0;
    const ssize_t n = tarvo::core::retry_interrupted([&] { return ::read(read_end, &signo, 1); });
    if (n != 1) return;
    lines->release_all();
    end_as_the_signal_would(signo);
  }).detach();
}

}  // namespace quelta::app
