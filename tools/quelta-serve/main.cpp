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
// | the start fails ("device '{id}' cannot    | what it had opened closed again      | 1      |
// | start: {error}" on standard error)        |                                      |        |
// | the project cannot be read or checked,    | its error on standard error          | 2      |
// | or the arguments are wrong                |                                      |        |
//
// A reader of standard output slower than the devices loses records: a
// writer that fell more than its channel holds behind skips what was
// overwritten. Standard error says how many, per stream, at most once a
// second while it lasts ("quelta-serve: 5537 frame records lost: the output
// fell behind") and in all once the output has ended ("... lost in all: ...").
//
// The stop drains what is left of the output for at most five seconds (a
// reader that holds the pipe open but reads nothing loses it, counted in
// the same totals).

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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
tarvo::Result<quelta::QueltaProject, std::string> read_project_file(const char* path) {
  auto text = tarvo::core::read_regular_text_file(path);
  if (!text) {
    return tl::unexpected(fmt::format("cannot read project file {}: {}", path, text.error()));
  }
  return quelta::load_project_record(*text);
}

// Cuts a write of the output thread short: the output's last drain is
// given up after its deadline, also while a write waits on a pipe that
// nobody reads. Its action does nothing; it only interrupts the write, and
// it is blocked on every other thread.
constexpr int kInterruptSignal = SIGURG;

void on_interrupt(int) {}

// The four streams, in the order the loss lines name them.
enum class Stream : std::uint8_t { State, Frame, Data, Clients };
constexpr std::array<std::string_view, 4> kStreamNames = {"state", "frame", "data", "clients"};

template <class Event>
constexpr Stream stream_of() {
  if constexpr (std::is_same_v<Event, quelta::StateEvent>) {
    return Stream::State;
  } else if constexpr (std::is_same_v<Event, quelta::FrameEvent>) {
    return Stream::Frame;
  } else if constexpr (std::is_same_v<Event, quelta::DataEvent>) {
    return Stream::Data;
  } else {
    static_assert(std::is_same_v<Event, quelta::ClientsEvent>);
    return Stream::Clients;
  }
}

// Standard output, shared by the four writers, which all run on the output
// loop's one thread. A batch of records becomes one run of lines, written
// whole with as few system calls as the pipe takes.
class LineOutput {
 public:
  // `gone_fd` is written to once the reader of standard output has gone.
  explicit LineOutput(int gone_fd) : gone_fd_(gone_fd) {}

  // Gives how many of the records never reached standard output whole
  // because the output was given up (0 on every other way).
  template <class Event>
  std::size_t write(std::span<const Event> records) {
    if (given_up_.load()) return records.size();
    text_.clear();
    for (const Event& e : records) {
      quelta_serve::append_line(text_, e);
      text_ += '\n';
    }
    std::size_t written = 0;
    auto done = tarvo::core::write_all(
        STDOUT_FILENO, text_, [this] { return !given_up_.load(); }, written);
    if (done) return 0;
    if (done.error() == EPIPE) {
      reader_gone();  // what comes after it is not counted
      return 0;
    }
    // Cut short by the stop, or refused (a full disk, an I/O error): a line
    // that lost its end is not one, its record is lost with the rest.
    const std::string_view rest = std::string_view(text_).substr(written);
    return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
  }

  // One line of its own on standard error.
  void report(const std::string& line) {
    (void)tarvo::core::write_all(STDERR_FILENO, line, [this] { return !given_up_.load(); });
  }

  // From now on whatever is not written yet is dropped, also the rest of a
  // write under way once kInterruptSignal has cut it short.
  void give_up() { given_up_.store(true); }

 private:
  void reader_gone() {
    const std::uint64_t one = 1;
    (void)::write(gone_fd_, &one, sizeof one);
  }

  std::string text_;  // its storage is kept from batch to batch
  int gone_fd_;
  std::atomic<bool> given_up_{false};
};

// Writes `line` on standard error, unless standard error takes nothing for
// a second (the reader of a pipe that stopped reading): a line said on the
// way out never keeps the process from ending.
void say_unless_stalled(std::string_view line) {
  pollfd err{STDERR_FILENO, POLLOUT, 0};
  if (tarvo::core::retry_interrupted([&] { return ::poll(&err, 1, 1000); }) == 1 &&
      (err.revents & POLLOUT) != 0) {
    (void)tarvo::core::write_all(STDERR_FILENO, line);
  }
}

// The records the writers lost because standard output fell behind, per
// stream: exactly as many as each receiver missed (a receiver that fell
// more than its channel holds behind is told the number once), and those
// the stop's drain gave up. Standard error hears of them at once, then at
// most once a second while losses go on, each line with what was lost since
// the line before; and in all once the output has ended. Lives on the
// output loop until then.
class LostRecords : public std::enable_shared_from_this<LostRecords> {
 public:
  using Counts = std::array<std::uint64_t, kStreamNames.size()>;

  LostRecords(std::shared_ptr<LineOutput> out, asio::any_io_executor loop)
      : out_(std::move(out)), loop_(std::move(loop)) {}

  // `n` records of `stream` missed by its writer.
  void missed(Stream stream, std::uint64_t n) {
    count(stream, n);
    unreported_[static_cast<std::size_t>(stream)] += n;
    if (report_pending_) return;
    report_pending_ = true;
    asio::co_spawn(loop_, report_when_due(shared_from_this()), asio::detached);
  }

  // `n` records of `stream` that the given-up output never wrote; told only
  // in all.
  void count(Stream stream, std::uint64_t n) { total_[static_cast<std::size_t>(stream)] += n; }

  // Once the output loop has ended: the totals on standard error, when any
  // record was lost. A standard error that takes nothing for a second (the
  // reader of a pipe that stopped reading) gets nothing, so that the stop
  // still ends.
  void report_totals() const {
    if (total_ == Counts{}) return;
    say_unless_stalled(lost_line(total_, " in all"));
  }

  // "quelta-serve: 5537 frame records, 12 data records lost{when}: the
  // output fell behind", naming the streams that lost any, in stream order.
  static std::string lost_line(const Counts& counts, std::string_view when) {
    std::string line = "quelta-serve: ";
    const char* separator = "";
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      fmt::format_to(std::back_inserter(line), "{}{} {} record{}", separator, counts[i],
                     kStreamNames[i], counts[i] == 1 ? "" : "s");
      separator = ", ";
    }
    fmt::format_to(std::back_inserter(line), " lost{}: the output fell behind\n", when);
    return line;
  }

 private:
  static constexpr auto kReportInterval = std::chrono::seconds(1);

  static asio::awaitable<void> report_when_due(std::shared_ptr<LostRecords> self) {
    if (tarvo::async::Clock::now() < self->next_report_) {
      co_await tarvo::async::sleep_until(self->next_report_);
    }
    self->out_->report(lost_line(self->unreported_, ""));
    self->unreported_ = {};
    self->next_report_ = tarvo::async::deadline_after(kReportInterval);
    self->report_pending_ = false;
  }

  std::shared_ptr<LineOutput> out_;
  asio::any_io_executor loop_;
  Counts total_{};
  Counts unreported_{};
  bool report_pending_ = false;
  tarvo::async::Clock::time_point next_report_{};
};

template <class Event>
using SharedReceiver = std::shared_ptr<BroadcastReceiver<Event>>;

// Writes every record of one channel until the channel closes; records lost
// to a slow reader are counted and skipped. Runs on the output loop.
template <class Event>
asio::awaitable<void> write_events(SharedReceiver<Event> events, std::shared_ptr<LineOutput> out,
                                   std::shared_ptr<LostRecords> lost) {
  constexpr Stream stream = stream_of<Event>();
  // A batch no sooner than the pause after the last one; records that come
  // later are taken as they come, without a timer's wake-up.
  tarvo::async::Clock::time_point not_before{};
  for (;;) {
    co_await events->ready();
    if (tarvo::async::Clock::now() < not_before) co_await tarvo::async::sleep_until(not_before);
    auto batch = events->try_recv_many(tarvo::quelta::kEventBatchRecords);
    if (!batch) {
      if (batch.error().is_lagged()) {
        lost->missed(stream, batch.error().missed);
        continue;
      }
      co_return;
    }
    if (const std::size_t unwritten = out->write(std::span<const Event>(*batch)); unwritten != 0) {
      lost->count(stream, unwritten);
    }
    if constexpr (stream == Stream::State) {
      for (const quelta::StateEvent& e : *batch) {
        if (!e.error || e.device_ids.empty()) continue;
        // The form of a device that stopped by itself: "device '{}' failed: {}".
        const auto failed = quelta::RuntimeError::device_failure(e.device_ids.front(), *e.error);
        out->report(quelta::fmt_runtime_error(failed) + "\n");
      }
    }
    const auto pause = tarvo::quelta::pause_after_batch(batch->size());
    not_before = tarvo::async::deadline_after(pause);
    if (pause == decltype(pause)::zero()) {
      // No pause after a full batch, and the next one is there at once: the
      // other writers and the loss report still get their turn in between,
      // or a flood of one stream would hold them off for as long as it lasts.
      auto loop = co_await asio::this_coro::executor;
      co_await asio::post(loop, asio::use_awaitable);
    }
  }
}

constexpr int kOutputNice = 10;

// The writers' own event loop on a thread of its own. Taking the records in,
// making the lines and writing them (which waits for a slow reader) happen
// there, so none of it holds up a worker that serves a device.
class OutputLoop {
 public:
  OutputLoop(std::shared_ptr<LineOutput> out, BroadcastReceiver<quelta::StateEvent> state,
             BroadcastReceiver<quelta::FrameEvent> frames,
             BroadcastReceiver<quelta::DataEvent> data,
             BroadcastReceiver<quelta::ClientsEvent> clients)
      : out_(out),
        lost_(std::make_shared<LostRecords>(out, io_.get_executor())),
        receivers_(shared(std::move(state)), shared(std::move(frames)), shared(std::move(data)),
                   shared(std::move(clients))) {
    std::apply(
        [this](const auto&... receivers) {
          (asio::co_spawn(io_, write_events(receivers, out_, lost_), asio::detached), ...);
        },
        receivers_);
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
  // reader who reads nothing is cut short. Then standard error hears what
  // was lost in all.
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
      thread_.join();
      // The loop has ended: what its writers never took is lost too.
      std::apply([this](const auto&... receivers) { (count_left(receivers), ...); }, receivers_);
    } else {
      thread_.join();
    }
    lost_->report_totals();
  }

 private:
  static constexpr auto kDrainDeadline = std::chrono::seconds(5);

  template <class Event>
  static SharedReceiver<Event> shared(BroadcastReceiver<Event> receiver) {
    return std::make_shared<BroadcastReceiver<Event>>(std::move(receiver));
  }

  // What a receiver still holds, and what it missed, counted as lost: the
  // records its writer never took.
  template <class Event>
  void count_left(const SharedReceiver<Event>& events) {
    std::uint64_t left = 0;
    for (;;) {
      auto batch = events->try_recv_many(tarvo::quelta::kEventBatchRecords);
      if (batch) {
        left += batch->size();
      } else if (batch.error().is_lagged()) {
        left += batch.error().missed;
      } else {
        break;
      }
    }
    lost_->count(stream_of<Event>(), left);
  }

  asio::io_context io_;
  std::shared_ptr<LineOutput> out_;
  std::shared_ptr<LostRecords> lost_;
  // Held here too, so that what is left in them can be counted once the
  // loop has been stopped.
  std::tuple<SharedReceiver<quelta::StateEvent>, SharedReceiver<quelta::FrameEvent>,
             SharedReceiver<quelta::DataEvent>, SharedReceiver<quelta::ClientsEvent>>
      receivers_;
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

// Why the devices stop: Failed is a poll or a read of standard input that
// failed, which stops them as well.
enum class StopCause { Signal, InputEnded, ReaderGone, Failed };

// Blocks until a stop signal arrives (through `signal_fd`), standard input
// ends, or the reader of standard output is gone: the pipe reports an error
// once it has no reader, and a write that found no reader signals
// `gone_fd`. Gives which.
StopCause wait_for_stop(int signal_fd, int gone_fd) {
  bool watch_stdin = true;
  bool watch_stdout = true;
  char buf[4096];
  for (;;) {
    pollfd fds[4] = {{signal_fd, POLLIN, 0},
                     {gone_fd, POLLIN, 0},
                     {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0},
                     // No events asked for: only an error or a hang-up is reported.
                     {watch_stdout ? STDOUT_FILENO : -1, 0, 0}};
    if (tarvo::core::retry_interrupted([&] { return ::poll(fds, 4, -1); }) < 0) {
      return StopCause::Failed;
    }
    if (fds[0].revents != 0) {
      // Taken, so that only a further signal counts as the second one.
      signalfd_siginfo info;
      (void)::read(signal_fd, &info, sizeof info);
      return StopCause::Signal;
    }
    if (fds[1].revents != 0) return StopCause::ReaderGone;
    if (fds[2].revents & POLLNVAL) {
      // No standard input at all: only a signal can stop us.
      watch_stdin = false;
    } else if (fds[2].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return StopCause::InputEnded;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return StopCause::Failed;
    }
    if (fds[3].revents & POLLNVAL) {
      watch_stdout = false;
    } else if (fds[3].revents & (POLLERR | POLLHUP)) {
      return StopCause::ReaderGone;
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
    auto project = read_project_file(argv[1]);
    if (!project) {
      fmt::print(stderr, "{}\n", project.error());
      return kExitBadProject;
    }
    auto built = quelta::build_runtime(std::move(*project));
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
      // The error's text may name only a port: in a project of many devices
      // the line says which one.
      const quelta::StartError& failed = started.error();
      const std::string text = quelta::fmt_runtime_error(failed.error);
      say_unless_stalled(failed.device_id.empty() ? text + "\n"
                                                  : fmt::format("device '{}' cannot start: {}\n",
                                                                failed.device_id, text));
      status = kExitStartFailed;
    }
    std::optional<EndAtOnce> second;
    if (started) {
      // A reader of standard output that went away stops us as a signal
      // would, with status 0.
      const StopCause cause = wait_for_stop(signal_fd, gone_fd);
      second.emplace(signal_fd, lines);
      if (cause == StopCause::InputEnded) {
        say_unless_stalled("quelta-serve: standard input ended: stopping\n");
      }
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
