// Load client for the Modbus TCP servers: N connections, each sending one
// request (function 3, 125 registers) and waiting for its reply before the
// next, for a fixed time. In one run it measures, side by side:
//   limit      a loopback server that answers fixed bytes without parsing
//   bare       our TCP server alone (tarvo-modbus-serve, no hook)
//   quelta     a started project through quelta-serve, as users run it: the
//              traffic hook on, every frame record written out (and read
//              and thrown away here)
//   reference  the plain libmodbus server loop
// and prints requests per second, latency percentiles, the server's CPU
// time per request (all its threads, from /proc) and the ratios.
//
//   modbus-load [--seconds S] [--connections 1,8,64] [--rounds N]
//               [--servers limit,bare,quelta,reference]
//               [--server-cpus 0-3] [--client-cpus 4-7] [--rate R]
//               [--limit EXE] [--bare EXE] [--quelta EXE] [--reference EXE]
//
// The CPU lists pin the servers and the load client (taskset's list form),
// which makes runs on a shared machine comparable. --rate paces the load to
// at most R requests a second in all: each connection sends on a fixed
// schedule of its share of R, and no sooner than it has its last reply.
// Each server runs as a child process and stops when its standard input
// closes; the servers print "port N" when they are ready, quelta-serve its
// "started" line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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
#include <memory>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplySize = 7 + 2 + 250;  // MBAP, fc and byte count, 125 registers

struct Server {
  std::string name;
  pid_t pid = -1;
  int stdin_fd = -1;
  std::uint16_t port = 0;
  std::thread drain;  // reads and discards what the server writes after it is ready
  // Lines the drain has read so far: the records quelta-serve wrote out.
  std::shared_ptr<std::atomic<std::uint64_t>> lines;
  std::string project_path;
};

// Starts `argv` with pipes on its standard input and output. `ready` is
// given each output line until it says the server serves (true) or the
// output ends (false). With `keep_reading` a thread reads the rest of the
// output and throws it away, as a user's reader would.
template <class Ready>
bool start_server(const std::vector<std::string>& argv, Server& server, Ready ready,
                  bool keep_reading) {
  int in[2], out[2];
  // Close-on-exec, so that a later child does not hold this one's input open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&server.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    server.pid = -1;
    return false;
  }
  server.stdin_fd = in[1];
  std::string line;
  bool ok = false;
  char c;
  while (!ok && read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    ok = ready(line);
    line.clear();
  }
  if (ok && keep_reading) {
    const int fd = out[0];
    server.lines = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.drain = std::thread([fd, lines = server.lines] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        lines->fetch_add(
            static_cast<std::uint64_t>(std::count(buf.begin(), buf.begin() + n, '\n')));
      }
      close(fd);
    });
  } else {
    close(out[0]);
  }
  return ok;
}

bool port_line(const std::string& line, Server& server) {
  if (line.rfind("port ", 0) != 0) return false;
  unsigned port = 0;
  std::from_chars(line.data() + 5, line.data() + line.size(), port);
  server.port = static_cast<std::uint16_t>(port);
  return server.port != 0;
}

void stop_server(Server& server) {
  if (server.stdin_fd >= 0) close(server.stdin_fd);
  if (server.pid > 0) waitpid(server.pid, nullptr, 0);
  if (server.drain.joinable()) server.drain.join();
  if (!server.project_path.empty()) unlink(server.project_path.c_str());
}

// A port that is free right now on every local address.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// A project as a user would start it: one TCP device answering every unit
// from the full register space, with a simulated point on the tick.
bool start_quelta(const std::string& exe, Server& server) {
  char path[] = "/tmp/modbus-load-XXXXXX.json";
  int fd = mkstemps(path, 5);
  if (fd < 0) return false;
  server.project_path = path;
  server.port = free_port();
  const std::string project =
      "{\"format_version\": 2, \"name\": \"Load\", \"tick_interval_ms\": 100, \"devices\": [{"
      "\"id\": \"load\", \"name\": \"Load\", \"connection\": {\"type\": \"tcp\", \"port\": " +
      std::to_string(server.port) +
      "}, \"unit\": {\"mode\": \"any\"}, \"registers\": \"full\", \"simulations\": [{\"area\": "
      "\"holding_registers\", \"address\": 200, \"format\": \"unsigned\", \"sim\": {\"kind\": "
      "\"ramp\", \"min\": 0, \"max\": 1000, \"step\": 1, \"period_ms\": 10000}}]}]}";
  const bool written =
      write(fd, project.data(), project.size()) == static_cast<ssize_t>(project.size());
  close(fd);
  if (!written || server.port == 0) return false;
  return start_server(
      {exe, server.project_path}, server,
      [](const std::string& line) {
        return line.find("\"kind\":\"started\"") != std::string::npos;
      },
      true);
}

struct Connection {
  int fd = -1;
  std::uint16_t tid = 0;
  std::size_t got = 0;
  Clock::time_point sent_at;
  Clock::time_point due;  // when a paced connection sends next
  bool waiting = false;   // has its reply and waits for `due`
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

// `interval` is each connection's time between requests when paced, zero
// when not.
void worker(std::uint16_t port, int connections, Clock::time_point start, Clock::time_point end,
            Clock::duration interval, WorkerResult& result) {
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
  const bool paced = interval != Clock::duration::zero();
  // Paced connections start spread over one interval, not all at once.
  const auto stagger = interval / std::max(connections, 1);
  Clock::duration offset{};
  for (auto& c : conns) {
    c.due = start + offset;
    offset += stagger;
    if (c.fd < 0) continue;
    if (paced) {
      c.waiting = true;
    } else {
      send_request(c);
    }
  }
  result.latencies_us.reserve(1 << 20);
  epoll_event events[64];
  while (Clock::now() < end) {
    timespec wait{0, 50'000'000};
    if (paced) {
      auto now = Clock::now();
      auto next = end;
      for (auto& c : conns) {
        if (!c.waiting) continue;
        if (c.due <= now) {
          c.waiting = false;
          send_request(c);
        } else {
          next = std::min(next, c.due);
        }
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
      ns = std::clamp<long long>(ns, 0, 50'000'000);
      wait = timespec{0, static_cast<long>(ns)};
    }
    int n = epoll_pwait2(ep, events, 64, &wait, nullptr);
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
      if (!paced) {
        if (now < end) send_request(c);
      } else {
        c.due += interval;
        c.waiting = true;  // sent by the loop above once due (at once if late)
      }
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
  double cpu_us = 0;  // the server's CPU time (all threads) per request
};

// User and system time of process `pid` so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  // Fields after the command name, which ends with the last ')': state is
  // the 3rd field, utime the 14th and stime the 15th.
  auto close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos) return 0;
  text.remove_prefix(close_paren + 2);
  unsigned long long ticks[2] = {0, 0};
  for (int field = 3; field <= 15 && !text.empty(); ++field) {
    auto space = text.find(' ');
    auto part = text.substr(0, space);
    if (field == 14 || field == 15) {
      std::from_chars(part.data(), part.data() + part.size(), ticks[field - 14]);
    }
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Figures measure(std::uint16_t port, int connections, double seconds, double rate) {
  int threads = std::min(connections, 4);
  std::vector<WorkerResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  auto start = Clock::now() + std::chrono::milliseconds(200);
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::duration interval{};
  if (rate > 0) {
    interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(connections) / rate));
  }
  for (int t = 0; t < threads; ++t) {
    int share = connections / threads + (t < connections % threads ? 1 : 0);
    pool.emplace_back(worker, port, share, start, end, interval,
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

// "0-3,6" as a CPU set; false for a malformed list.
bool parse_cpus(std::string_view text, cpu_set_t& set) {
  CPU_ZERO(&set);
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    auto dash = part.find('-');
    unsigned first = 0, last = 0;
    auto lo = part.substr(0, dash);
    if (std::from_chars(lo.data(), lo.data() + lo.size(), first).ec != std::errc()) return false;
    last = first;
    if (dash != std::string_view::npos) {
      auto hi = part.substr(dash + 1);
      if (std::from_chars(hi.data(), hi.data() + hi.size(), last).ec != std::errc()) return false;
    }
    for (unsigned c = first; c <= last && c < CPU_SETSIZE; ++c) {
      CPU_SET(c, &set);
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return any;
}

struct Row {
  std::string server;
  Figures figures;
};

const Figures* find(const std::vector<Row>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.server == name) return &r.figures;
  }
  return nullptr;
}

void print_ratio(const char* what, const Figures* a, const Figures* b) {
  if (a == nullptr || b == nullptr || b->rate == 0) return;
  std::printf("  %-28s %5.2f\n", what, a->rate / b->rate);
}

std::vector<std::string> parse_names(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  double seconds = 3;
  double rate = 0;  // requests a second in all; 0: as fast as the replies come
  int rounds = 1;
  std::vector<int> levels = {1, 8, 64};
  std::vector<std::string> names = {"limit", "bare", "quelta", "reference"};
  std::string limit_exe = TARVO_LIMIT_EXE;
  std::string bare_exe = TARVO_SERVE_EXE;
  std::string quelta_exe = TARVO_QUELTA_SERVE_EXE;
  std::string reference_exe = TARVO_REFERENCE_EXE;
  std::optional<cpu_set_t> server_cpus, client_cpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    std::string_view value = argv[i + 1];
    if (key == "--seconds") {
      std::from_chars(value.data(), value.data() + value.size(), seconds);
    } else if (key == "--connections") {
      levels = parse_levels(value);
    } else if (key == "--rate") {
      std::from_chars(value.data(), value.data() + value.size(), rate);
    } else if (key == "--rounds") {
      std::from_chars(value.data(), value.data() + value.size(), rounds);
    } else if (key == "--servers") {
      names = parse_names(value);
    } else if (key == "--server-cpus" || key == "--client-cpus") {
      cpu_set_t set;
      if (!parse_cpus(value, set)) {
        std::fprintf(stderr, "bad CPU list %s\n", argv[i + 1]);
        return 2;
      }
      (key == "--server-cpus" ? server_cpus : client_cpus) = set;
    } else if (key == "--limit") {
      limit_exe = value;
    } else if (key == "--bare") {
      bare_exe = value;
    } else if (key == "--quelta") {
      quelta_exe = value;
    } else if (key == "--reference") {
      reference_exe = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  // The children inherit the affinity they are started with.
  if (server_cpus) sched_setaffinity(0, sizeof *server_cpus, &*server_cpus);
  std::vector<std::unique_ptr<Server>> servers;
  for (const auto& name : names) {
    auto server = std::make_unique<Server>();
    server->name = name;
    Server& s = *server;
    auto port_ready = [&s](const std::string& line) { return port_line(line, s); };
    bool ok = false;
    if (name == "limit") {
      ok = start_server({limit_exe}, s, port_ready, false);
    } else if (name == "bare") {
      ok = start_server({bare_exe, "tcp", "any"}, s, port_ready, false);
    } else if (name == "quelta") {
      ok = start_quelta(quelta_exe, s);
    } else if (name == "reference") {
      ok = start_server({reference_exe}, s, port_ready, false);
    } else {
      std::fprintf(stderr, "unknown server %s\n", name.c_str());
      return 2;
    }
    servers.push_back(std::move(server));
    if (!ok) {
      std::fprintf(stderr, "could not start the %s server\n", name.c_str());
      for (auto& started : servers) stop_server(*started);
      return 1;
    }
  }
  sched_setaffinity(0, sizeof own, &own);
  // Set before the load threads start, which inherit it.
  if (client_cpus) sched_setaffinity(0, sizeof *client_cpus, &*client_cpus);
  std::printf("function 3 x 125 registers, %.1f s per run, request-response", seconds);
  if (rate > 0) std::printf(", paced to %.0f requests a second", rate);
  std::printf("\n");
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("\nround %d\n", round);
    for (int n : levels) {
      std::printf("\n%-11s  %-9s  %10s  %8s  %8s  %8s  %6s  %7s  %9s\n", "connections", "server",
                  "req/s", "p50 us", "p99 us", "max us", "errors", "cpu us", "lines/req");
      std::vector<Row> rows;
      for (auto& s : servers) {
        const double cpu_before = cpu_seconds(s->pid);
        const std::uint64_t lines_before = s->lines ? s->lines->load() : 0;
        auto f = measure(s->port, n, seconds, rate);
        const double cpu = cpu_seconds(s->pid) - cpu_before;
        if (f.rate > 0) f.cpu_us = cpu * 1e6 / (f.rate * seconds);
        char lines[16] = "-";
        if (s->lines && f.rate > 0) {
          // Two frame records per request when none is lost to a slow writer.
          std::snprintf(lines, sizeof lines, "%.2f",
                        static_cast<double>(s->lines->load() - lines_before) / (f.rate * seconds));
        }
        std::printf("%-11d  %-9s  %10.0f  %8u  %8u  %8u  %6llu  %7.1f  %9s\n", n, s->name.c_str(),
                    f.rate, f.p50, f.p99, f.max, static_cast<unsigned long long>(f.errors),
                    f.cpu_us, lines);
        std::fflush(stdout);
        rows.push_back(Row{s->name, f});
      }
      const Figures* limit = find(rows, "limit");
      const Figures* bare = find(rows, "bare");
      const Figures* quelta = find(rows, "quelta");
      const Figures* reference = find(rows, "reference");
      print_ratio("bare / limit", bare, limit);
      print_ratio("quelta / limit", quelta, limit);
      print_ratio("quelta / bare", quelta, bare);
      print_ratio("quelta / reference", quelta, reference);
      if (quelta != nullptr && reference != nullptr && reference->p99 != 0) {
        std::printf("  %-28s %5.2f\n", "p99 quelta / reference",
                    static_cast<double>(quelta->p99) / reference->p99);
      }
      std::fflush(stdout);
    }
  }
  for (auto& s : servers) stop_server(*s);
  return 0;
}
