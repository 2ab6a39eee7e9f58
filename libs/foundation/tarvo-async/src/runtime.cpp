#include <tarvo/async/runtime.hpp>

#include <tarvo/async/detail/wait.hpp>

#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvo::async {

namespace {
std::atomic<Runtime*> g_current{nullptr};

std::size_t worker_count(std::size_t asked)
{
    if (asked != 0) {
        return asked;
    }
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
} // namespace

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : workers_(worker_count(options.worker_threads)),
      pool_(workers_),
      blocking_(std::max<std::size_t>(1, options.blocking_threads))
{
    Runtime* none = nullptr;
    g_current.compare_exchange_strong(none, this);
}

Runtime::~Runtime()
{
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

asio::any_io_executor Runtime::executor() const
{
    return const_cast<asio::thread_pool&>(pool_).get_executor();
}

asio::any_io_executor Runtime::make_strand() const
{
    return asio::make_strand(const_cast<asio::thread_pool&>(pool_).get_executor());
}

asio::any_io_executor Runtime::blocking_executor() const
{
    return const_cast<asio::thread_pool&>(blocking_).get_executor();
}

void Runtime::shutdown()
{
    if (down_) {
        return;
    }
    down_ = true;
    blocking_.stop();
    pool_.stop();
    blocking_.join();
    pool_.join();
    detail::abandon_all_waiters();
}

Runtime* Runtime::current_or_null() noexcept
{
    return g_current.load();
}

Runtime& Runtime::current()
{
    Runtime* rt = g_current.load();
    if (rt == nullptr) {
        std::fputs("no asynchronous runtime is running\n", stderr);
        std::abort();
    }
    return *rt;
}

} // namespace tarvo::async
