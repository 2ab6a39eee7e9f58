// Load client for the Modbus TCP servers: N connections, each sending one
// request (function 3, 125 registers) and waiting for its reply before the
// next, for a fixed time. Prints requests per second and the latency
// percentiles for our server and for the libmodbus reference side by side.
//
//   modbus-load [--seconds S] [--connections 1,8,64] [--ours EXE] [--reference EXE]
//
// Each server is started as a child process that prints "port N" and stops
// when its standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplySize = 7 + 2 + 250;  // MBAP, fc and byte count, 125 registers

struct Server {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::uint16_t port = 0;
};

// Starts `exe args...`, reads "port N" from its output.
bool start_server(const std::vector<std::string>& argv, Server& server) {
  int in[2], out[2];
  // Close-on-exec, so that a later child does not hold this one's input open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&server.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) return false;
  server.stdin_fd = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.rfind("port ", 0) != 0) return false;
  unsigned port = 0;
  std::from_chars(line.data() + 5, line.data() + line.size(), port);
  server.port = static_cast<std::uint16_t>(port);
  return server.port != 0;
}

void stop_server(Server& server) {
  if (server.stdin_fd >= 0) close(server.stdin_fd);
  if (server.pid > 0) waitpid(server.pid, nullptr, 0);
}

struct Connection {
  int fd = -1;
  std::uint16_t tid = 0;
  std::size_t got = 0;
  Clock::time_point sent_at;
  std::uint8_t buf[kReplySize];
};

bool send_request(Connection& c) {
  ++c.tid;
  std::uint8_t req[12] = {static_cast<std::uint8_t>(c.tid >> 8),
                          static_cast<std::uint8_t>(c.tid),
                          0,
                          0,
                          0,
                          6,
                          1,
                          3,
                          0,
                          0,
                          0,
                          125};
  c.got = 0;
  c.sent_at = Clock::now();
  return send(c.fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
}

struct WorkerResult {
  std::vector<std::uint32_t> latencies_us;
  std::uint64_t errors = 0;
};

void worker(std::uint16_t port, int connections, Clock::time_point start, Clock::time_point end,
            WorkerResult& result) {
  std::vector<Connection> conns(static_cast<std::size_t>(connections));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (auto& c : conns) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ++result.errors;
      continue;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::this_thread::sleep_until(start);
  for (auto& c : conns) {
    if (c.fd >= 0) send_request(c);
  }
  result.latencies_us.reserve(1 << 20);
  epoll_event events[64];
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events, 64, 50);
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Connection*>(events[i].data.ptr);
      ssize_t got = recv(c.fd, c.buf + c.got, kReplySize - c.got, 0);
      if (got <= 0) {
        ++result.errors;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.got += static_cast<std::size_t>(got);
      if (c.got < kReplySize) continue;
      auto now = Clock::now();
      if (c.buf[7] != 3 || ((c.buf[0] << 8) | c.buf[1]) != c.tid) ++result.errors;
      result.latencies_us.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent_at).count()));
      if (now < end) send_request(c);
    }
  }
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
}

struct Figures {
  double rate = 0;
  std::uint32_t p50 = 0, p99 = 0, max = 0;
  std::uint64_t errors = 0;
};

Figures measure(std::uint16_t port, int connections, double seconds) {
  int threads = std::min(connections, 4);
  std::vector<WorkerResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  auto start = Clock::now() + std::chrono::milliseconds(200);
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < threads; ++t) {
    int share = connections / threads + (t < connections % threads ? 1 : 0);
    pool.emplace_back(worker, port, share, start, end,
                      std::ref(results[static_cast<std::size_t>(t)]));
  }
  for (auto& th : pool) th.join();
  std::vector<std::uint32_t> all;
  Figures f;
  for (auto& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    f.errors += r.errors;
  }
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rate = static_cast<double>(all.size()) / seconds;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.max = all.back();
  return f;
}

std::vector<int> parse_levels(std::string_view text) {
  std::vector<int> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 0) out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  double seconds = 3;
  std::vector<int> levels = {1, 8, 64};
  std::string ours = TARVO_SERVE_EXE;
  std::string reference = TARVO_REFERENCE_EXE;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    std::string_view value = argv[i + 1];
    if (key == "--seconds") {
      std::from_chars(value.data(), value.data() + value.size(), seconds);
    } else if (key == "--connections") {
      levels = parse_levels(value);
    } else if (key == "--ours") {
      ours = value;
    } else if (key == "--reference") {
      reference = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  Server tarvo, libmodbus;
  if (!start_server({ours, "tcp", "any"}, tarvo) || !start_server({reference}, libmodbus)) {
    std::fprintf(stderr, "could not start the servers\n");
    return 1;
  }
  std::printf("function 3 x 125 registers, %.1f s per run, request-response\n\n", seconds);
  std::printf("%-11s  %-9s  %10s  %8s  %8s  %8s  %6s\n", "connections", "server", "req/s", "p50 us",
              "p99 us", "max us", "errors");
  for (int n : levels) {
    for (auto* s : {&tarvo, &libmodbus}) {
      auto f = measure(s->port, n, seconds);
      std::printf("%-11d  %-9s  %10.0f  %8u  %8u  %8u  %6llu\n", n,
                  s == &tarvo ? "tarvo" : "libmodbus", f.rate, f.p50, f.p99, f.max,
                  static_cast<unsigned long long>(f.errors));
      std::fflush(stdout);
    }
  }
  stop_server(tarvo);
  stop_server(libmodbus);
  return 0;
}
