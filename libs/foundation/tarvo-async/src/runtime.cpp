#include "tarvo/async/runtime.hpp"

#include "tarvo/async/detail/wait.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarvo::async {

namespace {

// The CPUs this process may run on (taskset, cgroup cpusets), not every CPU of the
// machine: more workers than that only take turns on the same CPUs, and a request
// then waits for its worker's next time slice.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
  }
  return std::thread::hardware_concurrency();
}

std::size_t worker_count(std::size_t asked) {
  if (asked != 0) {
    return asked;
  }
  return std::max<std::size_t>(2, usable_cpus());
}

}  // namespace

namespace detail {
struct WorkerLoad {
  explicit WorkerLoad(int n) : workers(n) {}
  const int workers;
  std::atomic<int> sleeping{0};       // workers waiting in the kernel for their next handler
  std::atomic<bool> spinning{false};  // a worker looks for its next handler instead
  std::atomic<std::uint64_t> spins{0};
};
}  // namespace detail

struct Runtime::Worker {
  asio::io_context loop{1};
  std::thread thread;
};

namespace {

// After a handler that served a peer, a worker keeps looking for the next one
// this long before it goes to sleep in the kernel. A client that sends its next
// request as soon as it has the reply is back within that time, and its request
// is then taken without the wake-up of a sleeping thread, which on a virtual
// machine costs more than serving the request. Only while every other worker of
// the runtime sleeps: a busier runtime has work for its workers anyway, and one
// that spun would only keep a CPU from the other threads, the clients among
// them. After anything else (a tick, a record, a lock) nothing is expected that
// soon: a spin there would cost more than the wake-up it might save, once for
// every timer of every idle device.
constexpr auto kSpinAfterWork = std::chrono::microseconds(50);

// Set by expect_peer_soon() on the worker that runs the handler; only that
// worker's thread reads and writes it.
thread_local bool* tl_peer_served = nullptr;

bool try_start_spinning(detail::WorkerLoad& load) {
  if (load.sleeping.load(std::memory_order_relaxed) + 1 < load.workers) return false;
  bool expected = false;
  return load.spinning.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void run_worker(asio::io_context& loop, detail::WorkerLoad& load) {
  using Clock = std::chrono::steady_clock;
  auto work = asio::make_work_guard(loop);
  bool peer_served = false;
  tl_peer_served = &peer_served;
  while (!loop.stopped()) {
    if (peer_served && try_start_spinning(load)) {
      load.spins.fetch_add(1, std::memory_order_relaxed);
      // The spin lasts while peers keep coming back within the time.
      auto last_peer = Clock::now();
      peer_served = false;
      while (Clock::now() - last_peer < kSpinAfterWork && !loop.stopped()) {
        if (loop.poll_one() > 0) {
          if (peer_served) {
            peer_served = false;
            last_peer = Clock::now();
          }
        } else {
          // A thread that waits for this CPU gets it first.
          sched_yield();
        }
      }
      load.spinning.store(false, std::memory_order_release);
      continue;
    }
    peer_served = false;
    load.sleeping.fetch_add(1, std::memory_order_relaxed);
    loop.run_one();
    load.sleeping.fetch_sub(1, std::memory_order_relaxed);
  }
  tl_peer_served = nullptr;
}

}  // namespace

void expect_peer_soon() noexcept {
  if (tl_peer_served != nullptr) *tl_peer_served = true;
}

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : workers_(worker_count(options.worker_threads)),
      load_(std::make_unique<detail::WorkerLoad>(static_cast<int>(workers_))),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
  pools_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    pools_.push_back(std::make_unique<Worker>());
    // Sets the loop's reactor up now: made lazily, by the first socket or timer,
    // it could fail for want of descriptors in the middle of a task.
    asio::steady_timer warm(pools_.back()->loop.get_executor());
  }
  for (auto& w : pools_) {
    w->thread = std::thread([this, &loop = w->loop] { run_worker(loop, *load_); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return pools_.front()->loop.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return make_strand(next_worker()); }

asio::any_io_executor Runtime::make_strand(WorkerId worker) const {
  // The loop itself: its one thread already runs its handlers one at a time.
  return pools_[worker.index % pools_.size()]->loop.get_executor();
}

WorkerId Runtime::next_worker() const {
  return WorkerId{next_pool_.fetch_add(1, std::memory_order_relaxed) % pools_.size()};
}

std::uint64_t Runtime::spins() const noexcept {
  return load_->spins.load(std::memory_order_relaxed);
}

asio::any_io_executor Runtime::blocking_executor() const {
  return const_cast<asio::thread_pool&>(blocking_).get_executor();
}

void Runtime::shutdown() {
  if (down_) {
    return;
  }
  down_ = true;
  blocking_.stop();
  for (auto& pool : pools_) {
    pool->loop.stop();
  }
  blocking_.join();
  for (auto& pool : pools_) {
    if (pool->thread.joinable()) pool->thread.join();
  }
  // Only once every thread has stopped: a task destroyed here may hold objects of
  // another worker's loop.
  for (auto& pool : pools_) {
    asio::use_service<detail::WaiterRegistry>(pool->loop).abandon();
  }
  asio::use_service<detail::WaiterRegistry>(blocking_).abandon();
}

}  // namespace tarvo::async
