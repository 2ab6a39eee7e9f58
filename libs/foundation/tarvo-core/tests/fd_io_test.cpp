#include "tarvo/core/fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::atomic<int> interrupts{0};

void count_interrupt(int) { interrupts.fetch_add(1); }

// A pipe, and a signal whose action does not restart an interrupted call, sent
// over and over to one thread while `storm()` is on: every blocking read or
// write of the pipe is interrupted again and again.
class FdIoTest : public ::testing::Test {
 protected:
  FdIoTest() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    struct sigaction action {};
    action.sa_handler = count_interrupt;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
    interrupts = 0;
  }
  ~FdIoTest() override {
    stop_storm();
    close_read();
    close_write();
    ::sigaction(SIGUSR1, &previous_, nullptr);
  }

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  void storm(pthread_t target) {
    storming_ = true;
    stormer_ = std::thread([this, target] {
      while (storming_) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  void stop_storm() {
    storming_ = false;
    if (stormer_.joinable()) stormer_.join();
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction previous_ {};
  std::atomic<bool> storming_{false};
  std::thread stormer_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Writes `text` in pieces of `piece` bytes with a pause between them, then
// closes the write end: the reader waits (and is interrupted) between pieces.
void trickle(int fd, const std::string& text, std::size_t piece) {
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    ASSERT_EQ(::write(fd, text.data() + at, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
}

// A reader that takes the pipe's bytes slowly, so that the writer blocks and
// a signal cuts its write short again and again.
std::string read_slowly(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = tarvo::core::retry_interrupted([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(100us);
  }
}

TEST_F(FdIoTest, ReadAllTakesEverythingUpToTheEndOrTheLimit) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t piece;
    std::size_t limit;
    std::size_t expected;
  };
  constexpr auto kAll = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"nothing before the end", 0, 1, kAll, 0},
      {"more than one read holds, in odd pieces", 200'000, 7'777, kAll, 200'000},
      {"cut at the limit", 5'000, 1'000, 4'096, 4'096},
      {"a limit beyond the end", 100, 100, 4'096, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string sent = pattern(c.size);
    std::thread writer(trickle, fds[1], sent, c.piece);
    std::string got = "kept:";
    auto r = tarvo::core::read_all(fds[0], got, c.limit == kAll ? kAll : c.limit + 5);
    writer.join();
    ::close(fds[0]);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(got, "kept:" + sent.substr(0, c.expected));
  }
}

TEST_F(FdIoTest, ReadAllGoesOnThroughSignals) {
  const std::string sent = pattern(300'000);
  std::thread writer(trickle, write_end(), sent, 4'000);
  storm(pthread_self());
  std::string got;
  auto r = tarvo::core::read_all(read_end(), got);
  stop_storm();
  if (!r) got += read_slowly(read_end());  // so that the writer can finish
  writer.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(got, sent);
  EXPECT_GT(interrupts.load(), 0);
}

TEST_F(FdIoTest, ReadAllGivesTheErrorOfTheFailedRead) {
  std::string got;
  auto r = tarvo::core::read_all(write_end(), got);  // not open for reading
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EBADF);
}

TEST_F(FdIoTest, WriteAllWritesEveryByteThroughShortWritesAndSignals) {
  const std::string text = pattern(2'000'000);
  std::string got;
  std::thread reader([&] { got = read_slowly(read_end()); });
  storm(pthread_self());
  auto r = tarvo::core::write_all(write_end(), text);
  stop_storm();
  close_write();
  reader.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
  EXPECT_GT(interrupts.load(), 0);
}

TEST_F(FdIoTest, WriteAllGivesTheErrorOfTheFailedWrite) {
  close_read();
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  auto r = tarvo::core::write_all(write_end(), "no reader");
  // The SIGPIPE the write raised is taken, so that it is not delivered later.
  timespec none{};
  (void)sigtimedwait(&pipe_signal, nullptr, &none);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EPIPE);

  EXPECT_TRUE(tarvo::core::write_all(-1, "").has_value());  // nothing to write: no call
}

TEST_F(FdIoTest, AWriteBlockedOnAPipeNobodyReadsIsGivenUpOnSignal) {
  std::atomic<bool> go_on{true};
  tarvo::Result<void, int> r;
  std::size_t written = 0;
  std::atomic<bool> returned{false};
  const std::string text = pattern(1'000'000);
  std::thread writer([&] {
    r = tarvo::core::write_all(
        write_end(), text, [&] { return go_on.load(); }, written);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);  // the pipe is full by now
  EXPECT_FALSE(returned.load());
  go_on = false;
  // Again and again: a signal that comes just before the write begins does not stop it.
  const auto by = std::chrono::steady_clock::now() + 10s;
  while (!returned.load() && std::chrono::steady_clock::now() < by) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(returned.load()) << "the write went on after it was given up";
  ::fcntl(read_end(), F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[4096];
  while (!returned.load()) {  // lets a write that went on finish
    if (const ssize_t n = ::read(read_end(), buf, sizeof buf); n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  writer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EINTR);
  // What went out is told exactly: the caller knows what of its text is lost.
  for (ssize_t n; (n = ::read(read_end(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_LT(written, text.size());
  EXPECT_EQ(got.size(), written);
  EXPECT_TRUE(got == text.substr(0, written));
}

}  // namespace
