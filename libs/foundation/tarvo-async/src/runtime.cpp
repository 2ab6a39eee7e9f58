#include <tarvo/async/runtime.hpp>

#include <tarvo/async/detail/wait.hpp>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvo::async {

namespace {
std::atomic<Runtime*> g_current{nullptr};

std::size_t worker_count(std::size_t asked) {
  if (asked != 0) {
    return asked;
  }
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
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
  Runtime* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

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
  detail::abandon_all_waiters();
}

Runtime* Runtime::current_or_null() noexcept { return g_current.load(); }

Runtime& Runtime::current() {
  Runtime* rt = g_current.load();
  if (rt == nullptr) {
    std::fputs("no asynchronous runtime is running\n", stderr);
    std::abort();
  }
  return *rt;
}

}  // namespace tarvo::async
