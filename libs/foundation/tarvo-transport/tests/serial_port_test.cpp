/*
 * Opens pseudo-terminals from PtyPair with SerialPort::open and checks what it leaves behind: a
 * raw, non-blocking, close-on-exec descriptor at 9600 baud, settings verified by reading them
 * back, and a claim made of an flock lock plus the terminal's exclusive mode. The exclusive-mode
 * tests check that every way a claim ends clears the mode, while a refused open leaves another
 * holder's claim alone. Exclusive mode never refuses root, so some tests fork a child that drops
 * to user and group 65534 to see what an ordinary user meets. Errors come back as system text in
 * the form 'message (os error N)'.
 */
#include "tarvo/transport/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "tarvo/transport/testing/pty_line.hpp"

namespace tarvo::transport {
namespace {

using testing::exclusive_mode;
using testing::PtyPair;

TEST(SerialPortOpen, DefaultSettingsGiveARawNonBlockingCloseOnExecPort) {
  PtyPair pty;
  auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
  ASSERT_TRUE(port.has_value()) << port.error();
  int fd = port->native_handle();
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // Raw mode as termios defines it: no line editing, echo or signal keys, no output processing, no
  // CR-to-NL mapping or XON/XOFF, and 8 data bits with the receiver on and modem lines ignored.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

  // Raw mode: a carriage return and a ^C arrive as they were sent.
  pty.write_master("\r\x03");
  // The bytes need a moment to cross the pseudo-terminal. The descriptor is non-blocking, so a
  // read made too early would fail with EAGAIN instead of waiting.
  usleep(50'000);
  char buf[8] = {};
  // With ICRNL the \r would arrive as \n, and with ISIG the ^C would raise a signal instead of
  // being read.
  ASSERT_EQ(read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], '\r');
  EXPECT_EQ(buf[1], '\x03');
}

TEST(SerialPortOpen, AnyBaudRateAndEitherStopBitsApply) {
  // 12345 and 250000 have no B constant in termios, so these cases show that open takes rates
  // outside the standard table.
  for (std::uint32_t baud : {300u, 12345u, 115200u, 250000u}) {
    PtyPair pty;
    SerialLineSettings s;
    s.baud = baud;
    s.stop_bits = 2;
    auto port = SerialPort::open(pty.path(), s, nullptr);
    EXPECT_TRUE(port.has_value()) << baud << ": " << port.error();
  }
}

// Pseudo-terminals force 8 data bits and no parity: such requests must be
// caught by the read-back instead of running the line with other settings.
TEST(SerialPortOpen, SettingsThePortDoesNotTakeFailTheReadBack) {
  struct Case {
    const char* what;
    SerialLineSettings settings;
  };
  // The cases give baud, data bits and parity (1 even, 2 odd) in that order, with the remaining
  // fields as in the defaults.
  const Case cases[] = {
      {"7 data bits", {9600, 7, 0, 1, 0}},
      {"5 data bits", {9600, 5, 0, 1, 0}},
      {"even parity", {9600, 8, 1, 1, 0}},
      {"odd parity", {9600, 8, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    PtyPair pty;
    auto port = SerialPort::open(pty.path(), c.settings, nullptr);
    ASSERT_FALSE(port.has_value()) << c.what;
    EXPECT_EQ(port.error(), "Settings did not apply correctly") << c.what;
  }
}

TEST(SerialPortOpen, APortLockedElsewhereIsRefusedAndFreedAfterwards) {
  PtyPair pty;
  int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // flock locks belong to an open file description, so this lock conflicts with open's attempt
  // even though both come from this process. Closing holder releases it.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  auto refused = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Unable to acquire exclusive lock on serial port");
  ::close(holder);

  auto first = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Our own claim is exclusive too.
  auto second = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Unable to acquire exclusive lock on serial port");
}

// An ordinary user is refused the open of a terminal in another holder's
// exclusive mode by the kernel itself; that is the port claimed elsewhere
// too. Run in a child as user nobody when the test runs as root.
TEST(SerialPortOpen, ATerminalInAnotherHoldersExclusiveModeIsClaimedForAnOrdinaryUser) {
  PtyPair pty;
  // Without world access, the child running as nobody would fail on permissions rather than on
  // exclusive mode.
  ASSERT_EQ(::chmod(pty.path().c_str(), 0666), 0);
  const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // TIOCEXCL sets exclusive mode but takes no flock lock, so only the kernel's refusal can make
  // the open fail here.
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  const auto refused_text = [&] {
    auto refused = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
    return refused.has_value() ? std::string("opened") : refused.error();
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(refused_text(), "Unable to acquire exclusive lock on serial port");
  } else {
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      // The group must be changed first, because once the user id is dropped the process may no
      // longer change its group. Exit code 2 marks a failed drop and fails the parent's status
      // check.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      // The result travels to the parent through the pipe as text, since gtest expectations made
      // in a forked child do not reach the parent.
      const std::string text = refused_text();
      (void)!::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buf[256];
    // Reads until EOF. EOF comes only once the child has exited, because the parent closed its own
    // write end first.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "Unable to acquire exclusive lock on serial port");
  }
  ::close(holder);
}

TEST(SerialPortOpen, BadPathsGiveTheSystemText) {
  auto missing = SerialPort::open("/dev/tarvo-no-such-port", SerialLineSettings{}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The 11-byte string keeps its embedded NUL, and the expected text is that of EINVAL (22).
  auto nul = SerialPort::open(std::string("/dev/tty\0S0", 11), SerialLineSettings{}, nullptr);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");

  // /dev/null opens fine but is not a terminal, so the first terminal call fails with ENOTTY (25).
  auto not_a_tty = SerialPort::open("/dev/null", SerialLineSettings{}, nullptr);
  ASSERT_FALSE(not_a_tty.has_value());
  EXPECT_EQ(not_a_tty.error(), "Inappropriate ioctl for device (os error 25)");
}

// Exclusive mode outlives the close on a pseudo-terminal whose far end stays
// open. The tests run as root, whom the mode never refuses, so they ask the
// terminal for the mode itself after each way a claimed port is closed.
TEST(SerialPortExclusiveMode, EveryCloseOfOurClaimLeavesIt) {
  struct Case {
    const char* what;
    std::function<void(const PtyPair&)> close_after_claim;
  };
  const Case cases[] = {
      {"an open port dropped",
       [](const PtyPair& pty) {
         auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
         ASSERT_TRUE(port.has_value()) << port.error();
         EXPECT_EQ(exclusive_mode(pty.path()), true);
       }},
      {"an open port moved and then dropped",
       [](const PtyPair& pty) {
         auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
         ASSERT_TRUE(port.has_value()) << port.error();
         // Both the moved-to and the moved-from object are destroyed when the lambda ends. The
         // check after the case shows the mode is off once both are gone.
         SerialPort moved = std::move(*port);
         *port = std::move(moved);
       }},
      {"settings refused after the claim",
       [](const PtyPair& pty) {
         // 7 data bits fails the read-back on a pseudo-terminal, so this open ends only after its
         // claim was taken.
         auto port = SerialPort::open(pty.path(), {9600, 7, 0, 1, 0}, nullptr);
         ASSERT_FALSE(port.has_value());
       }},
      {"the lock held by another descriptor",
       [](const PtyPair& pty) {
         const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         ASSERT_GE(holder, 0);
         ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
         // Here open is refused by the lock; whatever it did to the terminal before that, the mode
         // must be off afterwards.
         auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
         EXPECT_FALSE(port.has_value());
         ::close(holder);
       }},
  };
  for (const auto& c : cases) {
    PtyPair pty;
    c.close_after_claim(pty);
    // Each case gets a fresh pseudo-terminal, so a mode left on by one case cannot show up in
    // another.
    EXPECT_EQ(exclusive_mode(pty.path()), false) << c.what;
  }
}

TEST(SerialPortExclusiveMode, ARefusedOpenLeavesAnotherHoldersClaimInPlace) {
  PtyPair pty;
  {
    auto first = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
    ASSERT_FALSE(second.has_value());
    // The refused second open must not clear the mode that the first one still holds.
    EXPECT_EQ(exclusive_mode(pty.path()), true);
  }
  // Someone else's claim (exclusive mode and the lock, not ours).
  const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(SerialPort::open(pty.path(), SerialLineSettings{}, nullptr).has_value());
  // Refused by this holder's lock, open must leave in place the mode the holder set.
  EXPECT_EQ(exclusive_mode(pty.path()), true);
  ::close(holder);
}

// What an ordinary user meets: the open of the line, in a child that has
// given up root. Gives the child's errno, 0 for a successful open.
int open_as_ordinary_user(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit code 255 marks a failed drop of root. Any other nonzero code is the errno of the open,
    // which fits in the 8-bit exit status.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait, and a child that did not exit normally.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SerialPortExclusiveMode, AnOrdinaryUserOpensTheLineAgainAfterTheClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PtyPair pty;
  ASSERT_EQ(::chmod(pty.path().c_str(), 0666), 0);
  {
    auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
    ASSERT_TRUE(port.has_value()) << port.error();
    // While our port holds exclusive mode, the kernel refuses the non-root open with EBUSY.
    EXPECT_EQ(open_as_ordinary_user(pty.path()), EBUSY);
  }
  // The port was destroyed at the end of the block, so the same open now succeeds.
  EXPECT_EQ(open_as_ordinary_user(pty.path()), 0);
}

TEST(SerialPortLineControl, PseudoTerminalsRefuseRtsWithTheSystemError) {
  PtyPair pty;
  auto port = SerialPort::open(pty.path(), SerialLineSettings{}, nullptr);
  ASSERT_TRUE(port.has_value());
  auto line = descriptor_line_control(port->native_handle());
  // Results are errno values, with 0 for success. A pseudo-terminal has no RTS and refuses it with
  // ENOTTY, while drain and output flush both work.
  EXPECT_EQ(line->set_rts(true), ENOTTY);
  EXPECT_EQ(line->drain(), 0);
  EXPECT_EQ(line->flush_output(), 0);
}

}  // namespace
}  // namespace tarvo::transport
