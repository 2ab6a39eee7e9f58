// What a large "set_project" costs, step by step, without a window: the
// shell's reading of the page's call, the command's own steps (parse, read,
// check, write, trial runtime), the reply's text, and the whole command on
// the runtime's workers. One table per run; each cell is the median of
// --rounds rounds of CPU time in milliseconds, each round in a process of
// its own (see cold_cost), and the last column gives the command's CPU time
// per megabyte, so a cost that grows faster than the text shows as a rising
// figure. CPU time holds up on a shared machine where wall time does not.
//
//   build/bench/large-calls [--rounds 5] [--sizes 1,2.5,5,10,20]
//
// Projects are built the way a user would write them: devices of 4000
// simulated points each (a sine, a ramp, a constant and a random one in
// turn, 32-bit floats), written pretty as the program writes them, and sent
// as the page's bridge sends a call: {"cmd":"set_project","args":{"json":…}}.

#include <fmt/format.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelta/app/app_state.hpp"
#include "quelta/app/commands.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/quelta/checks.hpp"
#include "tarvo/quelta/project_file.hpp"
#include "tarvo/quelta/runtime.hpp"
#include "tarvo/shell/args.hpp"
#include "tarvo/shell/page_bridge.hpp"

namespace {

namespace async = tarvo::async;
namespace json = tarvo::json;
namespace q = tarvo::quelta;
namespace shell = tarvo::shell;
using Clock = std::chrono::steady_clock;

q::QueltaProject project_of(std::size_t points, std::size_t per_device) {
  q::QueltaProject project;
  project.name = "Large";
  for (std::size_t n = 0, d = 0; n < points; ++d) {
    q::SimulationDevice device;
    device.id = fmt::format("dev-{}", d);
    device.name = device.id;
    device.connection =
        q::SlaveConnection{q::SlaveConnection::Tcp{static_cast<std::uint16_t>(20000 + d)}};
    device.unit = q::UnitMode{q::UnitMode::Any{}};
    for (std::size_t j = 0; j < per_device && n < points; ++j, ++n) {
      q::Simulation sim;
      switch (j % 4) {
        case 0:
          sim.value = q::Simulation::Sine{1000 + j, 10.5, 25.0};
          break;
        case 1:
          sim.value = q::Simulation::Ramp{0, 1000, 1, 500};
          break;
        case 2:
          sim.value = q::Simulation::Constant{q::PointValue{static_cast<std::uint16_t>(j % 65536)}};
          break;
        default:
          sim.value = q::Simulation::Random{j, -5, 5};
          break;
      }
      device.simulations.push_back(q::PointSimulation{q::DataArea::HoldingRegisters,
                                                      static_cast<std::uint16_t>(j * 2 % 9998),
                                                      q::PointFormat::Float, std::move(sim)});
    }
    project.devices.push_back(std::move(device));
  }
  return project;
}

// About 257 bytes of pretty text a point.
std::size_t points_of(double megabytes) {
  return std::max<std::size_t>(static_cast<std::size_t>(megabytes * 1e6 / 257), 1);
}

// The pretty text of a project of about `megabytes`.
std::string project_text(double megabytes) {
  auto text = q::project_to_pretty_json(project_of(points_of(megabytes), 4000));
  if (!text) {
    std::fprintf(stderr, "the benchmark's project is refused: %s\n", text.error().text().c_str());
    std::exit(1);
  }
  return std::move(*text);
}

std::string call_text(const std::string& project) {
  std::string out = R"({"cmd":"set_project","args":{"json":)";
  json::append_json_string(out, project);
  out += "}}";
  return out;
}

double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed\n", what);
    std::_Exit(1);
  }
}

// The CPU time of one step (every thread of the process) and its wall time,
// in milliseconds, and the pages of memory the system handed it (minor
// faults: on this kind of machine a fresh page costs about 11 µs, and the
// count does not vary from run to run as times do).
struct Cost {
  double cpu = 0;
  double wall = 0;
  double faults = 0;
};

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The median cost of `step` over `rounds` rounds, each in a process of its
// own: `prepare` builds what the step works on, then the step runs once.
// A step in a fresh process meets the memory a program meets on its first
// large call (pages the system must still hand over), not the memory the
// round before left in the allocator, and one round's leftovers never help
// or hinder the next.
Cost cold_cost(int rounds, const std::function<std::function<void()>()>& prepare) {
  std::vector<double> cpus, walls, faults;
  for (int r = 0; r < rounds; ++r) {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(1);
    const pid_t child = fork();
    if (child < 0) std::_Exit(1);
    if (child == 0) {
      close(fds[0]);
      std::function<void()> step = prepare();
      const long faults = minor_faults();
      const double cpu = cpu_now_ms();
      const auto start = Clock::now();
      step();
      const Cost cost{cpu_now_ms() - cpu,
                      std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                      double(minor_faults() - faults)};
      if (write(fds[1], &cost, sizeof cost) != sizeof cost) std::_Exit(1);
      std::_Exit(0);
    }
    close(fds[1]);
    Cost cost;
    const bool got = read(fds[0], &cost, sizeof cost) == sizeof cost;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a round failed\n");
      std::exit(1);
    }
    cpus.push_back(cost.cpu);
    walls.push_back(cost.wall);
    faults.push_back(cost.faults);
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Cost{median(cpus), median(walls), median(faults)};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<double> sizes{1, 2.5, 5, 10, 20};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--sizes") {
      sizes.clear();
      std::string list = argv[i + 1];
      for (std::size_t p = 0; p < list.size();) {
        std::size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        sizes.push_back(std::atof(list.substr(p, q - p).c_str()));
        p = q + 1;
      }
    } else {
      std::fprintf(stderr, "usage: large-calls [--rounds N] [--sizes MB,MB,...]\n");
      return 2;
    }
  }

  std::printf(
      "median of %d rounds, each in a fresh process; CPU ms of each step:\n"
      "  call     the shell reads the page's call (the text of the call as the bridge sends it)\n"
      "  parse, read, check, write, trial   the command's steps: the project's text parsed,\n"
      "           read into the record, checked, written pretty, the trial runtime built\n"
      "  reply    the reply's text (the new project's text as a JSON string, wrapped)\n"
      "  command  set_project on the runtime's workers, text in to text out: CPU, wall, and\n"
      "           the fresh pages of memory it took (thousands of minor faults)\n\n",
      rounds);
  std::printf("%7s %7s %7s %7s %7s %7s %7s %7s %7s %8s %7s %7s %7s\n", "MB", "points", "call",
              "parse", "read", "check", "write", "trial", "reply", "command", "wall", "kfaults",
              "cpu/MB");
  for (double mb : sizes) {
    const std::string text = project_text(mb);
    const std::string call = call_text(text);
    const double real_mb = double(text.size()) / 1e6;
    const auto tree = [&] {
      auto parsed = json::parse_json_value(text);
      must(parsed, "parse_json_value");
      return std::make_shared<json::JsonValue>(std::move(*parsed));
    };
    const auto record = [&] {
      auto read = q::project_from_value(*tree());
      must(read, "project_from_value");
      return std::make_shared<q::QueltaProject>(std::move(*read));
    };
    // What the text's making left free goes back: the rounds inherit no
    // memory that is already the program's.
    malloc_trim(0);

    const Cost call_cost = cold_cost(rounds, [&] {
      return std::function<void()>([&] { must(shell::parse_page_call(call), "parse_page_call"); });
    });
    const Cost parse_cost = cold_cost(rounds, [&] {
      return std::function<void()>([&] { must(json::parse_json_value(text), "parse_json_value"); });
    });
    const Cost read_cost = cold_cost(rounds, [&] {
      return std::function<void()>(
          [t = tree()] { must(q::project_from_value(*t), "project_from_value"); });
    });
    const Cost check_cost = cold_cost(rounds, [&] {
      return std::function<void()>(
          [p = record()] { must(q::validate_project(*p), "validate_project"); });
    });
    const Cost write_cost = cold_cost(rounds, [&] {
      return std::function<void()>(
          [p = record()] { must(q::project_to_pretty_json(*p), "project_to_pretty_json"); });
    });
    const Cost trial_cost = cold_cost(rounds, [&] {
      return std::function<void()>([p = record()] { must(q::runtime_new(*p), "runtime_new"); });
    });
    const Cost reply_cost = cold_cost(rounds, [&] {
      return std::function<void()>([&] {
        std::string literal;
        json::append_json_string(literal, text);
        if (shell::reply_text(shell::ReplyValue{std::move(literal)}).empty()) std::_Exit(1);
      });
    });
    const Cost command = cold_cost(rounds, [&] {
      auto rt = std::make_shared<async::Runtime>();
      auto state = std::make_shared<quelta::app::AppState>(q::demo_project(), std::string());
      return std::function<void()>([rt, state, &text] {
        must(async::block_on(*rt, quelta::app::set_project(state, text)), "set_project");
      });
    });
    std::printf("%7.2f %7zu %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %8.1f %7.1f %7.1f %7.1f\n",
                real_mb, points_of(mb), call_cost.cpu, parse_cost.cpu, read_cost.cpu,
                check_cost.cpu, write_cost.cpu, trial_cost.cpu, reply_cost.cpu, command.cpu,
                command.wall, command.faults / 1000, command.cpu / real_mb);
    std::fflush(stdout);
  }
  return 0;
}
