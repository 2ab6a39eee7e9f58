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

namespace detail {
struct WorkerLoad {
  explicit WorkerLoad(int n) : workers(n) {}
  const int workers;
  std::atomic<int> sleeping{0};       // workers waiting in the kernel for their next handler
  std::atomic<bool> spinning{false};  // a worker looks for its next handler instead
};
}  // namespace detail

struct Runtime::Worker {
  asio::io_context loop{1};
  std::thread thread;
};

namespace {

// After a handler, a worker keeps looking for the next one this long before it
// goes to sleep in the kernel. A client that sends its next request as soon as
// it has the reply is back within that time, and its request is then taken
// without the wake-up of a sleeping thread, which on a virtual machine costs
// more than serving the request. Only while every other worker of the runtime
// sleeps: a busier runtime has work for its workers anyway, and one that spun
// would only keep a CPU from the other threads, the clients among them.
constexpr auto kSpinAfterWork = std::chrono::microseconds(50);

bool try_start_spinning(detail::WorkerLoad& load) {
  if (load.sleeping.load(std::memory_order_relaxed) + 1 < load.workers) return false;
  bool expected = false;
  return load.spinning.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void run_worker(asio::io_context& loop, detail::WorkerLoad& load) {
  using Clock = std::chrono::steady_clock;
  auto work = asio::make_work_guard(loop);
  auto last_work = Clock::now();
  while (!loop.stopped()) {
    if (Clock::now() - last_work < kSpinAfterWork && try_start_spinning(load)) {
      while (Clock::now() - last_work < kSpinAfterWork && !loop.stopped()) {
        if (loop.poll_one() > 0) {
          last_work = Clock::now();
        } else {
          // A thread that waits for this CPU gets it first.
          sched_yield();
        }
      }
      load.spinning.store(false, std::memory_order_release);
      continue;
    }
    load.sleeping.fetch_add(1, std::memory_order_relaxed);
    loop.run_one();
    load.sleeping.fetch_sub(1, std::memory_order_relaxed);
    last_work = Clock::now();
  }
}

}  // namespace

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
