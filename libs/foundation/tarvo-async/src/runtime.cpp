#include <tarvo/async/runtime.hpp>

#include <tarvo/async/detail/wait.hpp>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <sched.h>

#include <algorithm>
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

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : workers_(worker_count(options.worker_threads)),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
  pools_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    pools_.push_back(std::make_unique<asio::thread_pool>(1));
    // Sets the loop's reactor up now: made lazily, by the first socket or timer,
    // it could fail for want of descriptors in the middle of a task.
    asio::steady_timer warm(pools_.back()->get_executor());
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return pools_.front()->get_executor(); }

asio::any_io_executor Runtime::make_strand() const {
  std::size_t i = next_pool_.fetch_add(1, std::memory_order_relaxed) % pools_.size();
  return asio::make_strand(pools_[i]->get_executor());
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
    pool->stop();
  }
  blocking_.join();
  for (auto& pool : pools_) {
    pool->join();
  }
  // Only once every thread has stopped: a task destroyed here may hold objects of
  // another worker's loop.
  for (auto& pool : pools_) {
    asio::use_service<detail::WaiterRegistry>(*pool).abandon();
  }
  asio::use_service<detail::WaiterRegistry>(blocking_).abandon();
}

}  // namespace tarvo::async
