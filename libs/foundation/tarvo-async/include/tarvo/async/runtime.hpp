#pragma once
// The process's asynchronous runtime: a set of worker threads that run every task (each
// on a strand of its own) and a small blocking pool for work that would stall a worker
// (name look-ups, tcdrain, file reads, writes and renames).
//
// Each worker thread runs an event loop of its own, and each new strand goes to the next
// loop in turn. A task whose I/O objects live on its own loop then runs where the
// system reports their readiness, without waking a second thread for every event; the
// tasks still spread over all workers. While the other workers sleep, a worker that has
// just run a handler looks for the next one for a few tens of microseconds before it
// sleeps too, so a client that answers at once is served without a thread's wake-up.
//
// A program owns one Runtime for its whole life; tests own one per fixture. There is no
// implicit current runtime: whatever spawns a task or uses the blocking pool is handed
// the runtime to use. A task may keep a reference to its runtime, which outlives every
// task it runs (its shutdown destroys those still suspended).

#include <tarvo/async/detail/as_optional.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo::async {

template <class T = void>
using Awaitable = asio::awaitable<T>;

namespace detail {
struct WorkerLoad;
}  // namespace detail

struct RuntimeOptions {
  // 0: one worker per CPU the process may run on (at least 2, so a test machine with
  // one core still overlaps a task with its peer).
  std::size_t worker_threads = 0;
  std::size_t blocking_threads = 4;
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's executor. Tasks get a strand of a worker each; use it directly
  // only to construct I/O objects outside a task.
  asio::any_io_executor executor() const;
  // A fresh strand on the next worker in turn.
  asio::any_io_executor make_strand() const;
  // The blocking pool's executor. Prefer run_blocking().
  asio::any_io_executor blocking_executor() const;
  std::size_t worker_threads() const noexcept { return workers_; }

  // Stops both pools and joins their threads, then destroys every task of this runtime
  // still suspended (queued work, and tasks parked on a channel, lock or token) without
  // resuming it; tasks of other runtimes are left alone. Cancel and join your tasks
  // first for an orderly end. Idempotent; must not be called from a thread of this
  // runtime.
  void shutdown();

 private:
  std::size_t workers_;
  // A worker: a single-threaded event loop and its thread. Its loop runs its handlers
  // without locking out or waking the other workers.
  struct Worker;
  std::vector<std::unique_ptr<Worker>> pools_;
  // What the workers tell each other of their state (see runtime.cpp).
  std::unique_ptr<detail::WorkerLoad> load_;
  mutable std::atomic<std::size_t> next_pool_{0};
  asio::thread_pool blocking_;
  bool down_ = false;
};

// Runs `op` as a task on `rt` and blocks the calling thread until it ends; gives its
// value or rethrows its exception. For tests and main(); never call it from a task.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(rt.make_strand(), std::move(op), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    fut.get();
  } else {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(rt.make_strand(), detail::as_optional(std::move(op)),
                   [&done](std::exception_ptr e, std::optional<T> v) {
                     if (e) {
                       done.set_exception(e);
                     } else {
                       done.set_value(std::move(*v));
                     }
                   });
    return fut.get();
  }
}

}  // namespace tarvo::async
