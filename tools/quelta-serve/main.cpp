// quelta-serve PROJECT_FILE: runs the devices of a project file without the
// desktop, writing every runtime record to standard output as one JSON
// line, until SIGINT, SIGTERM or the end of standard input.
//
// Exit status: 0 after a stop, 1 when the start fails (the runtime error on
// standard error), 2 when the project cannot be read or checked (the
// project error on standard error).

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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

// Standard output, one whole line at a time whichever task writes.
class LineOutput {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    // A reader that went away loses the lines; the devices run on.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Writes every record of one channel until the channel closes; records lost
// to a slow reader are skipped.
template <class Event>
asio::awaitable<void> write_events(tarvo::async::Runtime& rt, BroadcastReceiver<Event> events,
                                   std::string (*line)(const Event&),
                                   std::shared_ptr<LineOutput> out) {
  for (;;) {
    auto r = co_await events.recv();
    if (!r) {
      if (r.error().is_lagged()) continue;
      co_return;
    }
    // A reader that falls behind holds up the blocking pool, not the
    // workers that serve the devices.
    // The function is a named local: g++ 12 destroys the captures of a
    // lambda temporary inside a co_await expression twice.
    auto write = [out, text = line(*r)] { out->write(text); };
    co_await tarvo::async::run_blocking(rt, std::move(write));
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

// Blocks until SIGINT or SIGTERM arrives (through `signal_fd`) or standard
// input ends.
void wait_for_stop(int signal_fd) {
  bool watch_stdin = true;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLNVAL) {
      // No standard input at all: only a signal can stop us.
      watch_stdin = false;
    } else if (fds[1].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quelta-serve PROJECT_FILE\n", stderr);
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

  int status = 0;
  {
    tarvo::async::Runtime async_runtime;
    auto out = std::make_shared<LineOutput>();
    std::vector<JoinHandle<void>> writers;
    // Subscribed before the start, so its Started record is the first state line.
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events<quelta::StateEvent>(async_runtime, runtime->subscribe_state(),
                                                        &quelta_serve::state_line, out)));
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events<quelta::FrameEvent>(async_runtime, runtime->subscribe_frames(),
                                                        &quelta_serve::frame_line, out)));
    writers.push_back(tarvo::async::spawn(
        async_runtime, write_events<quelta::DataEvent>(async_runtime, runtime->subscribe_data(),
                                                       &quelta_serve::data_line, out)));
    writers.push_back(tarvo::async::spawn(
        async_runtime,
        write_events<quelta::ClientsEvent>(async_runtime, runtime->subscribe_clients(),
                                           &quelta_serve::clients_line, out)));

    auto started =
        tarvo::async::block_on(async_runtime, quelta::start_runtime(runtime, async_runtime));
    if (!started) {
      fmt::print(stderr, "{}\n", quelta::fmt_runtime_error(started.error()));
      status = kExitStartFailed;
    } else {
      wait_for_stop(signal_fd);
      tarvo::async::block_on(async_runtime, quelta::stop_runtime(runtime));
    }
    // Dropping the runtime closes its channels: the writers write what is
    // left, the Stopped record among it, and end.
    runtime.reset();
    tarvo::async::block_on(async_runtime, join_writers(std::move(writers)));
    async_runtime.shutdown();
  }
  if (signal_fd >= 0) ::close(signal_fd);
  return status;
}
