// How late the ticks of many devices come: N one-device runtimes as the
// program starts them (each on the gathering worker, its data channel
// subscribed first), one constant point each, so that every tick gives one
// DataEvent. This thread polls every receiver and notes when each event
// appears. With an interval up to 100 ms every schedule starts on the grid of
// its multiples, so each tick is due at one of them: the lateness of a tick
// is from there to the event's sight (the poll's own delay included). Prints
// the lateness, the ticks lost (a gap in a device's multiples) and the extra
// ones (two in one interval).
//
//   tick-lateness [devices 1000] [interval_ms 100] [seconds 10]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tarvo/async/interval.hpp"
#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/modbus/testing/ports.hpp"
#include "tarvo/quelta/runtime_lifecycle.hpp"

namespace {

using namespace tarvo::quelta;
using tarvo::async::Clock;

QueltaProject one_device(int index, std::uint16_t port, std::uint64_t tick_ms) {
  SimulationDevice d;
  d.id = "dev-" + std::to_string(index);
  d.name = d.id;
  d.connection = SlaveConnection{SlaveConnection::Tcp{port}};
  d.unit = UnitMode{UnitMode::Fixed{1}};
  d.simulations.push_back(PointSimulation{tarvo::modbus::DataArea::HoldingRegisters,
                                          0,
                                          {},
                                          {Simulation::Constant{PointValue(std::uint16_t{7})}}});
  QueltaProject p;
  p.name = "lateness";
  p.tick_interval_ms = tick_ms;
  p.devices.push_back(std::move(d));
  return p;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::uint64_t tick_ms = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const auto interval = std::chrono::milliseconds(tick_ms);

  tarvo::async::Runtime rt;
  std::vector<std::shared_ptr<QueltaRuntime>> runtimes;
  std::vector<tarvo::async::BroadcastReceiver<DataEvent>> receivers;
  for (int i = 0; i < devices; ++i) {
    auto built = runtime_new(one_device(i, tarvo::modbus::testing::free_port(), tick_ms));
    if (!built) {
      std::fprintf(stderr, "%s\n", fmt_runtime_error(built.error()).c_str());
      return 1;
    }
    receivers.push_back((*built)->subscribe_data());
    auto started = tarvo::async::block_on(
        rt,
        tarvo::async::spawn(rt, rt.gathering_worker(), start_runtime(*built, rt, nullptr)).join());
    if (!started || !*started) {
      std::fprintf(stderr, "start failed\n");
      return 1;
    }
    runtimes.push_back(std::move(*built));
  }

  // What the devices sent while the others started is not timed.
  auto sweep = [&](auto&& on_event) {
    for (int i = 0; i < devices; ++i) {
      for (auto r = receivers[i].try_recv(); r || r.error().is_lagged();
           r = receivers[i].try_recv()) {
        if (r) on_event(i);
      }
    }
  };
  sweep([](int) {});
  // Per device: when each of its ticks was seen.
  std::vector<std::vector<Clock::time_point>> seen(devices);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    sweep([&](int i) { seen[i].push_back(Clock::now()); });
  }
  for (auto& r : runtimes) tarvo::async::block_on(rt, stop_runtime(r));

  std::vector<double> late;
  std::uint64_t lost = 0, extra = 0, ticks = 0;
  for (const auto& times : seen) {
    // Every schedule starts on the grid, whose step is the interval: tick k
    // is due at the k-th multiple of the interval on the steady clock.
    std::int64_t last = -1;
    for (const auto t : times) {
      const std::int64_t k = t.time_since_epoch() / interval;
      if (last >= 0 && k > last + 1) lost += static_cast<std::uint64_t>(k - last - 1);
      if (k == last) ++extra;
      late.push_back(ms(t - Clock::time_point(k * interval)));
      last = k;
      ++ticks;
    }
  }
  std::sort(late.begin(), late.end());
  auto at = [&](double q) {
    return late.empty() ? 0.0 : late[static_cast<std::size_t>(q * (late.size() - 1))];
  };
  std::printf(
      "%d devices, interval %llu ms, %.0f s: %llu ticks seen, %llu lost, %llu extra; "
      "lateness ms: median %.2f, p99 %.2f, max %.2f\n",
      devices, static_cast<unsigned long long>(tick_ms), seconds,
      static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(extra), at(0.5), at(0.99), at(1.0));
  return 0;
}
