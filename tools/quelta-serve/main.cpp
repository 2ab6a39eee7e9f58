// quelta-serve PROJECT_FILE: runs the devices of a project file without the
// desktop, writing every runtime record to standard output as one JSON
// line, until SIGINT, SIGTERM, the end of standard input, or the reader of
// standard output going away. --help (or -h) prints what it does.
//
// Exit status: 0 after a stop, 1 when the start fails (the runtime error on
// standard error), 2 when the project cannot be read or checked (the
// project error on standard error) or the arguments are wrong.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "event_lines.hpp"
#include "tarvo/async/blocking.hpp"
#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/quelta/checks.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/quelta/project_error.hpp"
#include "tarvo/quelta/project_file.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace {

namespace quelta = tarvo::quelta;
using tarvo::async::BroadcastReceiver;
using tarvo::async::JoinHandle;

constexpr int kExitStartFailed = 1;
constexpr int kExitBadProject = 2;

tarvo::Result<std::string, std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(
        fmt::format("cannot read project file {}: {}", path, tarvo::core::os_error_text(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::unexpected(
          fmt::format("cannot read project file {}: {}", path, tarvo::core::os_error_text(err)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The file's project, read and checked, or the error text to show.
tarvo::Result<quelta::QueltaProject, std::string> load_project(const char* path) {
  auto text = read_file(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto tree = tarvo::json::parse_json_value(*text);
  if (!tree) return tl::unexpected(quelta::ProjectError::from_json(std::move(tree.error())).text());
  auto project = quelta::project_from_value(*tree);
  if (!project)
    return tl::unexpected(quelta::ProjectError::from_json(std::move(project.error())).text());
  if (auto checked = quelta::validate_project(*project); !checked) {
    return tl::unexpected(checked.error().text());
  }
  return std::move(*project);
}

// Standard output, shared by the four writers. A batch of records becomes
// one run of lines, written whole with as few system calls as the pipe
// takes; lines of different writers never interleave.
class LineOutput {
 public:
  // `gone_fd` is written to once the reader of standard output has gone.
  explicit LineOutput(int gone_fd) : gone_fd_(gone_fd) {}

  template <class Event>
  void write(std::span<const Event> records) {
    std::lock_guard lock(mutex_);
    text_.clear();
    for (const Event& e : records) {
      quelta_serve::append_line(text_, e);
      text_ += '\n';
    }
    std::size_t done = 0;
    while (done < text_.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, text_.data() + done, text_.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE) reader_gone();
      // Any other failure loses these lines; the devices run on.
      return;
    }
  }

 private:
  void reader_gone() {
    const std::uint64_t one = 1;
    (void)::write(gone_fd_, &one, sizeof one);
  }

  std::mutex mutex_;
  std::string text_;  // under mutex_; its storage is kept from batch to batch
  int gone_fd_;
};

// How many records one batch takes at most, and the pause after each
// batch: records that arrive meanwhile are written together with the next
// one, so a busy device wakes its writer a bounded number of times a
// second, however many requests it serves.
constexpr std::size_t kBatchRecords = 1024;
constexpr auto kBatchPause = std::chrono::milliseconds(1);

// Writes every record of one channel until the channel closes; records lost
// to a slow reader are skipped.
template <class Event>
asio::awaitable<void> write_events(tarvo::async::Runtime& rt, BroadcastReceiver<Event> events,
                                   std::shared_ptr<LineOutput> out) {
  for (;;) {
    auto batch = co_await events.recv_many(kBatchRecords);
    if (!batch) {
      if (batch.error().is_lagged()) continue;
      co_return;
    }
    // The lines are made and written on the blocking pool: a reader that
    // falls behind holds up that pool, not the workers that serve the
    // devices. The records stay in the receiver's buffer until the next
    // receive, after the write. The function is a named local: g++ 12
    // destroys the captures of a lambda temporary inside a co_await
    // expression twice.
    const std::span<const Event> records = *batch;
    auto write = [out, records] { out->write(records); };
    co_await tarvo::async::run_blocking(rt, std::move(write));
    co_await tarvo::async::sleep_for(kBatchPause);
  }
}

asio::awaitable<void> join_writers(std::vector<JoinHandle<void>> writers) {
  // The channels close once the runtime and every task of it are gone; a
  // writer still waiting after that long is left to the shutdown.
  const auto deadline = tarvo::async::deadline_after(std::chrono::seconds(5));
  for (auto& w : writers) {
    auto r = co_await tarvo::async::until_deadline(deadline, w.join());
    (void)r;
  }
}

// Blocks until SIGINT or SIGTERM arrives (through `signal_fd`), standard
// input ends, or the reader of standard output is gone: the pipe reports an
// error once it has no reader, and a write that found no reader signals
// `gone_fd`.
void wait_for_stop(int signal_fd, int gone_fd) {
  bool watch_stdin = true;
  bool watch_stdout = true;
  char buf[4096];
  for (;;) {
    pollfd fds[4] = {{signal_fd, POLLIN, 0},
                     {gone_fd, POLLIN, 0},
                     {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0},
                     // No events asked for: only an error or a hang-up is reported.
                     {watch_stdout ? STDOUT_FILENO : -1, 0, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) return;
    if (fds[2].revents & POLLNVAL) {
      // No standard input at all: only a signal can stop us.
      watch_stdin = false;
    } else if (fds[2].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
    if (fds[3].revents & POLLNVAL) {
      watch_stdout = false;
    } else if (fds[3].revents & (POLLERR | POLLHUP)) {
      return;
    }
  }
}

}  // namespace

constexpr const char* kUsage = "usage: quelta-serve PROJECT_FILE\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(
        "Runs the devices of a Tarvo Quelta project file without the desktop, each event one\n"
        "JSON line on standard output, until SIGINT, SIGTERM, end of input or the reader goes.\n",
        stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return kExitBadProject;
  }
  auto project = load_project(argv[1]);
  if (!project) {
    fmt::print(stderr, "{}\n", project.error());
    return kExitBadProject;
  }
  auto built = quelta::runtime_new(std::move(*project));
  if (!built) {
    fmt::print(stderr, "{}\n", quelta::fmt_runtime_error(built.error()));
    return kExitBadProject;
  }
  std::shared_ptr<quelta::QueltaRuntime> runtime = std::move(*built);

  // Blocked before any thread exists, so that every thread inherits the
  // mask and the signals wait for the signal descriptor alone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  const int gone_fd = ::eventfd(0, EFD_CLOEXEC);

  int status = 0;
  {
    tarvo::async::Runtime async_runtime;
    auto out = std::make_shared<LineOutput>(gone_fd);
    std::vector<JoinHandle<void>> writers;
    // Subscribed before the start, so its Started record is the first state line.
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events(async_runtime, runtime->subscribe_state(), out)));
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events(async_runtime, runtime->subscribe_frames(), out)));
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events(async_runtime, runtime->subscribe_data(), out)));
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events(async_runtime, runtime->subscribe_clients(), out)));

    auto started =
        tarvo::async::block_on(async_runtime, quelta::start_runtime(runtime, async_runtime));
    if (!started) {
      fmt::print(stderr, "{}\n", quelta::fmt_runtime_error(started.error()));
      status = kExitStartFailed;
    } else {
      // A reader of standard output that went away stops us as a signal
      // would, with status 0.
      wait_for_stop(signal_fd, gone_fd);
      tarvo::async::block_on(async_runtime, quelta::stop_runtime(runtime));
    }
    // Dropping the runtime closes its channels: the writers write what is
    // left, the Stopped record among it, and end.
    runtime.reset();
    tarvo::async::block_on(async_runtime, join_writers(std::move(writers)));
    async_runtime.shutdown();
  }
  if (gone_fd >= 0) ::close(gone_fd);
  if (signal_fd >= 0) ::close(signal_fd);
  return status;
}
