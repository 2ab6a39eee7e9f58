#include <tarvo/async/runtime.hpp>

#include <tarvo/async/detail/wait.hpp>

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

struct Runtime::Worker {
  asio::io_context loop{1};
  std::thread thread;
};

namespace {

// After a handler, a worker keeps looking for the next one this long before it
// goes to sleep in the kernel. A client that sends its next request as soon as
// it has the reply is back within that time, and its request is then taken
// without the wake-up of a sleeping thread, which on a virtual machine costs
// more than serving the request. One worker of a runtime at a time: a busy
// runtime has work on every worker anyway, and spinning ones would only take
// CPUs from the others and from the clients.
constexpr auto kSpinAfterWork = std::chrono::microseconds(50);
constexpr int kMaxSpinningWorkers = 1;

bool try_start_spinning(std::atomic<int>& spinning) {
  int n = spinning.load(std::memory_order_relaxed);
  return n < kMaxSpinningWorkers &&
         spinning.compare_exchange_strong(n, n + 1, std::memory_order_acquire);
}

void run_worker(asio::io_context& loop, std::atomic<int>& spinning) {
  using Clock = std::chrono::steady_clock;
  auto work = asio::make_work_guard(loop);
  auto last_work = Clock::now();
  while (!loop.stopped()) {
    if (Clock::now() - last_work < kSpinAfterWork && try_start_spinning(spinning)) {
      while (Clock::now() - last_work < kSpinAfterWork && !loop.stopped()) {
        if (loop.poll_one() > 0) {
          last_work = Clock::now();
        } else {
          // A thread that waits for this CPU gets it first.
          sched_yield();
        }
      }
      spinning.fetch_sub(1, std::memory_order_release);
      continue;
    }
    loop.run_one();
    last_work = Clock::now();
  }
}

}  // namespace

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : workers_(worker_count(options.worker_threads)),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
  pools_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    pools_.push_back(std::make_unique<Worker>());
    // Sets the loop's reactor up now: made lazily, by the first socket or timer,
    // it could fail for want of descriptors in the middle of a task.
    asio::steady_timer warm(pools_.back()->loop.get_executor());
  }
  for (auto& w : pools_) {
    w->thread = std::thread([this, &loop = w->loop] { run_worker(loop, spinning_); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return pools_.front()->loop.get_executor(); }

asio::any_io_executor Runtime::make_strand() const {
  std::size_t i = next_pool_.fetch_add(1, std::memory_order_relaxed) % pools_.size();
  return asio::make_strand(pools_[i]->loop.get_executor());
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
