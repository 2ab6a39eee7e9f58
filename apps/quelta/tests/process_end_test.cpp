#include "quelta/app/process_end.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarvo/transport/serial_port.hpp"
#include "tarvo/transport/testing/pty_line.hpp"

namespace quelta::app {
namespace {

using tarvo::transport::LineClaims;
using tarvo::transport::SerialLineSettings;
using tarvo::transport::SerialPort;
using tarvo::transport::testing::PtyLine;

struct Ended {
  bool by_signal = false;
  int code = -1;  // the signal, or the exit status
};

// A child that claims `line`, watches the end signals (after ignoring
// `ignored`, when given) and sends itself `sig` with its port still open.
Ended child_sent(const PtyLine& line, int sig, int ignored = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    auto lines = std::make_shared<LineClaims>();
    auto port = SerialPort::open(line.path(), SerialLineSettings{}, lines);
    if (!port) ::_exit(100);
    release_lines_on_signals(lines);
    ::kill(::getpid(), sig);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

TEST(ProcessEndTest, AnEndSignalReleasesTheLinesAndThenEndsTheProcessAsItWould) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    PtyLine line;
    ASSERT_TRUE(line.plugged());
    const Ended ended = child_sent(line, sig);
    EXPECT_TRUE(ended.by_signal);
    EXPECT_EQ(ended.code, sig);
    EXPECT_EQ(line.exclusive(), false);
  }
}

// A background job of a shell starts with SIGINT ignored, and keeps it so.
TEST(ProcessEndTest, ASignalIgnoredFromTheStartStaysIgnored) {
  PtyLine line;
  ASSERT_TRUE(line.plugged());
  const Ended ended = child_sent(line, SIGINT, SIGINT);
  EXPECT_FALSE(ended.by_signal);
  EXPECT_EQ(ended.code, 0);
}

}  // namespace
}  // namespace quelta::app
