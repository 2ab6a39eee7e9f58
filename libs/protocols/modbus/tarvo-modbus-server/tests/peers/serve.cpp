// A Modbus device for outside clients: the peer tests and the benchmark run
// it as a child process.
//
//   tarvo-modbus-serve tcp [UNIT|any]      listens on 127.0.0.1, port chosen by the system
//   tarvo-modbus-serve rtu PATH [UNIT]     serves the serial line PATH
//   tarvo-modbus-serve ascii PATH [UNIT]
//
// It prints "port N" (TCP) or "ready" once it serves, and stops when its
// standard input closes, printing its counters on standard error.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/modbus/serial_server.hpp"
#include "tarvo/modbus/server_settings.hpp"
#include "tarvo/modbus/tcp_server.hpp"

using namespace tarvo;
using namespace tarvo::modbus;

namespace {

int usage() {
  std::fputs("usage: tarvo-modbus-serve tcp [UNIT|any] | rtu PATH [UNIT] | ascii PATH [UNIT]\n",
             stderr);
  return 2;
}

// Accepts only a whole decimal text from 0 to 255: "12x" fails because parsing stops before the
// end, "256" fails the range check, and "-1" fails because an unsigned parse takes no sign. `unit`
// is written only on success.
bool parse_unit(std::string_view text, std::uint8_t& unit) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return false;
  unit = static_cast<std::uint8_t>(value);
  return true;
}

// Blocks until standard input reaches its end, then cancels.
void cancel_at_end_of_input(async::CancellationToken token) {
  char buf[64];
  // Loops until read returns 0 at end of input or -1 on an error, discarding whatever the parent
  // writes, so the calling thread stays here while the spawned server task runs.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  // Cancelling is what lets the server task finish, so the join that follows can return.
  token.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  async::Runtime rt;
  async::CancellationToken token;
  // Both modes serve the same default store through this handle, built fresh for each run.
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};

  if (mode == "tcp") {
    // Unit 1 is the default when no argument is given; "any" sets the flag instead and leaves the
    // unit at 1.
    std::uint8_t unit = 1;
    bool any = false;
    if (argc > 2) {
      if (std::string_view(argv[2]) == "any") {
        any = true;
      } else if (!parse_unit(argv[2], unit)) {
        return usage();
      }
    }
    // Port 0 lets the system pick a free port, so the actual port must be read back from the
    // listener and reported.
    auto bound = async::block_on(rt, bind_tcp_server("tcp://127.0.0.1:0", ModbusServerConfig{}));
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().message().c_str());
      return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(bound->listener.local_addr().port()));
    // The flush is needed because stdout to a pipe is block-buffered; without it, a parent waiting
    // for the "port N" line could wait forever.
    std::fflush(stdout);
    auto task =
        async::spawn(rt, run_tcp_server(rt, std::move(*bound), UnitFilter{handle, unit, any},
                                        nullptr, std::nullopt, token));
    cancel_at_end_of_input(token);
    auto result = async::block_on(rt, task.join());
    // There are two levels of failure: the join itself, and the server's own result inside it. The
    // conditional picks whichever error actually occurred.
    if (!result || !*result) {
      std::fprintf(stderr, "server failed: %s\n",
                   result ? (*result).error().message().c_str() : result.error().message().c_str());
      return 1;
    }
    // The counters go to stderr, so stdout carries only the single ready line.
    std::fprintf(stderr, "accepted %llu ok %llu failed %llu\n",
                 static_cast<unsigned long long>((*result)->accepted),
                 static_cast<unsigned long long>((*result)->sessions_ok),
                 static_cast<unsigned long long>((*result)->sessions_failed));
    return 0;
  }

  // Serial modes require PATH as the third argument; any other mode word is a usage error.
  if ((mode != "rtu" && mode != "ascii") || argc < 3) return usage();
  std::uint8_t unit = 1;
  if (argc > 3 && !parse_unit(argv[3], unit)) return usage();
  auto config =
      mode == "rtu" ? rtu_serial_server_config(unit, 9600) : ascii_serial_server_config(unit);
  // Building the mode's configuration can fail; its error text is printed and the exit code is 1,
  // unlike the 2 returned for usage errors.
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  auto opened = async::block_on(
      rt, open_serial_server(rt, std::string("serial://") + argv[2], *config, nullptr));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  // "ready" is printed only once the line is open, so a parent that waits for it can write frames
  // at once.
  std::printf("ready\n");
  std::fflush(stdout);
  auto task =
      async::spawn(rt, run_serial_server(std::move(*opened), handle, nullptr, std::nullopt, token));
  cancel_at_end_of_input(token);
  auto result = async::block_on(rt, task.join());
  if (!result || !*result) {
    std::fprintf(stderr, "server failed: %s\n",
                 result ? (*result).error().message().c_str() : result.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "requests %llu broadcasts %llu ignored %llu frame errors %llu\n",
               static_cast<unsigned long long>((*result)->requests),
               static_cast<unsigned long long>((*result)->broadcasts),
               static_cast<unsigned long long>((*result)->ignored),
               static_cast<unsigned long long>((*result)->frame_errors));
  return 0;
}
