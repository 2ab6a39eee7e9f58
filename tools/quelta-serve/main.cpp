// quelta-serve PROJECT_FILE: runs the devices of a project file without the
// desktop, writing every runtime record to standard output as one JSON
// line, until a stop (below). A device that stops by itself (its server
// ended: a serial line gone, a listener failed) is also reported on
// standard error, "device '{id}' failed: {error}". --help (or -h) prints
// what it does.
//
// Every way it ends, and what each leaves behind. Serial lines leave
// exclusive terminal mode on each of them (a pseudo-terminal whose far end
// stays open would keep it past the process).
//
// | way out                                   | what happens                         | status |
// |-------------------------------------------|--------------------------------------|--------|
// | SIGINT, SIGTERM, SIGHUP                   | every device stopped, output drained | 0      |
// | the end of standard input (said on        | the same                             | 0      |
// | standard error), the reader of standard   |                                      |        |
// | output gone                               |                                      |        |
// | a further signal during that stop         | lines released, at once              | 0      |
// | a signal while the project is read        | at once, nothing started             | 0      |
// | the start fails (its error on standard    | what it had opened closed again      | 1      |
// | error)                                    |                                      |        |
// | the project cannot be read or checked,    | its error on standard error          | 2      |
// | or the arguments are wrong                |                                      |        |
//
// The stop drains what is left of the output for at most five seconds (a
// reader that holds the pipe open but reads nothing loses it).

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "event_lines.hpp"
#include "tarvo/async/broadcast.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/core/fd_io.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/core/text_file.hpp"
#include "tarvo/quelta/event_batches.hpp"
#include "tarvo/quelta/project_text.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"
#include "tarvo/transport/line_claims.hpp"

namespace {

namespace quelta = tarvo::quelta;
using tarvo::async::BroadcastReceiver;

constexpr int kExitStartFailed = 1;
constexpr int kExitBadProject = 2;

// The file's project, read and checked, or the error text to show. Only a
// regular file is read: /dev/zero would never end.
tarvo::Result<quelta::QueltaProject, std::string> load_project(const char* path) {
  auto text = tarvo::core::read_regular_text_file(path);
  if (!text) {
    return tl::unexpected(fmt::format("cannot read project file {}: {}", path, text.error()));
  }
  auto loaded = quelta::load_project_text(*text);
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  return std::move(loaded->project);
}

// The runtime of the project, or the error text to show.
tarvo::Result<std::shared_ptr<quelta::QueltaRuntime>, std::string> build_runtime(
    quelta::QueltaProject project) {
  try {
    auto built = quelta::runtime_new(std::move(project));
    if (!built) return tl::unexpected(quelta::fmt_runtime_error(built.error()));
    return std::move(*built);
  } catch (const std::bad_alloc&) {
    // Every device's store is built: a huge project may not fit.
    return tl::unexpected(std::string(quelta::kProjectOutOfMemory));
  }
}

// Cuts a write of the output thread short: the output's last drain is
// given up after its deadline, also while a write waits on a pipe that
// nobody reads. Its action does nothing; it only interrupts the write, and
// it is blocked on every other thread.
constexpr int kInterruptSignal = SIGURG;

void on_interrupt(int) {}

// Standard output, shared by the four writers, which all run on the output
// loop's one thread. A batch of records becomes one run of lines, written
// whole with as few system calls as the pipe takes.
class LineOutput {
 public:
  // `gone_fd` is written to once the reader of standard output has gone.
  explicit LineOutput(int gone_fd) : gone_fd_(gone_fd) {}

  template <class Event>
  void write(std::span<const Event> records) {
    text_.clear();
    for (const Event& e : records) {
      quelta_serve::append_line(text_, e);
      text_ += '\n';
    }
    if (auto written = write_all(STDOUT_FILENO, text_); !written && written.error() == EPIPE) {
      reader_gone();
    }
  }

  // One line of its own on standard error.
  void report(const std::string& line) { (void)write_all(STDERR_FILENO, line); }

  // From now on whatever is not written yet is dropped, also the rest of a
  // write under way once kInterruptSignal has cut it short.
  void give_up() { given_up_.store(true); }

 private:
  // Nothing, or the error that lost the rest of `text` (any loses only
  // these lines; the devices run on). Once given up, a write that
  // kInterruptSignal cuts short is not made again.
  tarvo::Result<void, int> write_all(int fd, std::string_view text) {
    return tarvo::core::write_all(fd, text, [this] { return !given_up_.load(); });
  }

  void reader_gone() {
    const std::uint64_t one = 1;
    (void)::write(gone_fd_, &one, sizeof one);
  }

  std::string text_;  // its storage is kept from batch to batch
  int gone_fd_;
  std::atomic<bool> given_up_{false};
};

// Writes every record of one channel until the channel closes; records lost
// to a slow reader are skipped. Runs on the output loop.
template <class Event>
asio::awaitable<void> write_events(BroadcastReceiver<Event> events,
                                   std::shared_ptr<LineOutput> out) {
  // A batch no sooner than the pause after the last one; records that come
  // later are taken as they come, without a timer's wake-up.
  tarvo::async::Clock::time_point not_before{};
  for (;;) {
    co_await events.ready();
    if (tarvo::async::Clock::now() < not_before) co_await tarvo::async::sleep_until(not_before);
    auto batch = events.try_recv_many(tarvo::quelta::kEventBatchRecords);
    if (!batch) {
      if (batch.error().is_lagged()) continue;
      co_return;
    }
    out->write(std::span<const Event>(*batch));
    if constexpr (std::is_same_v<Event, quelta::StateEvent>) {
      for (const quelta::StateEvent& e : *batch) {
        if (!e.error || e.device_ids.empty()) continue;
        // The form of a device's failure to start: "device '{}' failed: {}".
        const auto failed = quelta::RuntimeError::device_failure(e.device_ids.front(), *e.error);
        out->report(quelta::fmt_runtime_error(failed) + "\n");
      }
    }
    not_before = tarvo::async::deadline_after(tarvo::quelta::pause_after_batch(batch->size()));
  }
}

constexpr int kOutputNice = 10;

// The writers' own event loop on a thread of its own. Taking the records in,
// making the lines and writing them (which waits for a slow reader) happen
// there, so none of it holds up a worker that serves a device.
class OutputLoop {
 public:
  template <class... Receivers>
  OutputLoop(std::shared_ptr<LineOutput> out, Receivers... receivers) : out_(out) {
    (asio::co_spawn(io_, write_events(std::move(receivers), out), asio::detached), ...);
    thread_ = std::thread([this] {
      // The devices come first: when the CPUs are all busy, the output falls
      // behind (and skips records) rather than the requests waiting for it.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kOutputNice);
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, kInterruptSignal);
      pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
      io_.run();
      done_.set_value();
    });
  }
  OutputLoop(const OutputLoop&) = delete;
  OutputLoop& operator=(const OutputLoop&) = delete;
  ~OutputLoop() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
  }

  // The writers end once their channels close, that is once the runtime and
  // every task of it are gone. Writers still at work after five seconds are
  // given up, with what they had left to write: a write that waits for a
  // reader who reads nothing is cut short.
  void finish() {
    std::future<void> done = done_.get_future();
    if (done.wait_for(kDrainDeadline) != std::future_status::ready) {
      out_->give_up();
      io_.stop();
      // Again and again: a signal that comes just before the write begins
      // does not stop it.
      do {
        pthread_kill(thread_.native_handle(), kInterruptSignal);
      } while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    }
    thread_.join();
  }

 private:
  static constexpr auto kDrainDeadline = std::chrono::seconds(5);

  std::shared_ptr<LineOutput> out_;
  asio::io_context io_;
  std::promise<void> done_;
  std::thread thread_;
};

// While it stands, a stop signal ends the process at once, with the status
// a stop has, whatever the process is doing: the project still being read
// (nothing is claimed yet), or the stop under way after a first signal
// (whatever the stop still waits for). The serial lines in `lines` leave
// exclusive mode first, as every way out leaves them.
class EndAtOnce {
 public:
  EndAtOnce(int signal_fd, std::shared_ptr<tarvo::transport::LineClaims> lines)
      : quit_fd_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([signal_fd, quit = quit_fd_, lines = std::move(lines)] {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {quit, POLLIN, 0}};
      for (;;) {
        if (tarvo::core::retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          lines->release_all();
          ::_exit(0);
        }
      }
    });
  }
  EndAtOnce(const EndAtOnce&) = delete;
  EndAtOnce& operator=(const EndAtOnce&) = delete;
  ~EndAtOnce() {
    const std::uint64_t one = 1;
    (void)::write(quit_fd_, &one, sizeof one);
    thread_.join();
    ::close(quit_fd_);
  }

 private:
  int quit_fd_;
  std::thread thread_;
};

// Blocks until a stop signal arrives (through `signal_fd`), standard input
// ends (which standard error says), or the reader of standard output is
// gone: the pipe reports an error once it has no reader, and a write that
// found no reader signals `gone_fd`.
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
    if (tarvo::core::retry_interrupted([&] { return ::poll(fds, 4, -1); }) < 0) return;
    if (fds[0].revents != 0) {
      // Taken, so that only a further signal counts as the second one.
      signalfd_siginfo info;
      (void)::read(signal_fd, &info, sizeof info);
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents & POLLNVAL) {
      // No standard input at all: only a signal can stop us.
      watch_stdin = false;
    } else if (fds[2].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) {
        std::fputs("quelta-serve: standard input ended: stopping\n", stderr);
        return;
      }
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
        "Runs the devices of a Tarvo Quelta project file without the desktop: one JSON line\n"
        "per event on stdout until SIGINT, SIGTERM, SIGHUP, end of input or the reader goes.\n",
        stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return kExitBadProject;
  }
  // Blocked before anything else, and before any thread exists, so that every
  // thread inherits the mask: a stop signal waits for the signal descriptor
  // alone, from the first moment on.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);  // a terminal closed stops as SIGTERM does
  sigset_t blocked = stop_signals;
  sigaddset(&blocked, kInterruptSignal);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;  // without SA_RESTART: the write returns
  sigemptyset(&interrupt.sa_mask);
  ::sigaction(kInterruptSignal, &interrupt, nullptr);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // The serial lines the devices hold in exclusive mode: every way out
  // leaves them as they were found.
  auto lines = std::make_shared<tarvo::transport::LineClaims>();
  std::shared_ptr<quelta::QueltaRuntime> runtime;
  {
    // A large project takes a while to read; a signal meanwhile ends the
    // process at once, with nothing started.
    EndAtOnce reading(signal_fd, lines);
    auto project = load_project(argv[1]);
    if (!project) {
      fmt::print(stderr, "{}\n", project.error());
      return kExitBadProject;
    }
    auto built = build_runtime(std::move(*project));
    if (!built) {
      fmt::print(stderr, "{}\n", built.error());
      return kExitBadProject;
    }
    runtime = std::move(*built);
  }
  const int gone_fd = ::eventfd(0, EFD_CLOEXEC);

  int status = 0;
  {
    tarvo::async::Runtime async_runtime;
    // Subscribed before the start, so its Started record is the first state line.
    OutputLoop output(std::make_shared<LineOutput>(gone_fd), runtime->subscribe_state(),
                      runtime->subscribe_frames(), runtime->subscribe_data(),
                      runtime->subscribe_clients());

    auto started =
        tarvo::async::block_on(async_runtime, quelta::start_runtime(runtime, async_runtime, lines));
    if (!started) {
      fmt::print(stderr, "{}\n", quelta::fmt_runtime_error(started.error()));
      status = kExitStartFailed;
    } else {
      // A reader of standard output that went away stops us as a signal
      // would, with status 0.
      wait_for_stop(signal_fd, gone_fd);
    }
    std::optional<EndAtOnce> second;
    if (started) {
      second.emplace(signal_fd, lines);
      tarvo::async::block_on(async_runtime, quelta::stop_runtime(runtime));
    }
    // Dropping the runtime closes its channels: the writers write what is
    // left, the Stopped record among it, and end.
    runtime.reset();
    output.finish();
    async_runtime.shutdown();
  }
  if (gone_fd >= 0) ::close(gone_fd);
  if (signal_fd >= 0) ::close(signal_fd);
  return status;
}
