#pragma once
// The process's asynchronous runtime: a set of worker threads that run every task and a
// small blocking pool for work that would stall a worker (name look-ups, tcdrain, file
// reads, writes and renames).
//
// Each worker thread runs an event loop of its own, and each task goes to the next loop
// in turn, or to a loop the spawner names (tasks that wake each other, such as a
// device's tick and the forwarders of its records, then run on one thread and wake no
// second one). A loop is run by its one thread only, which makes it a strand of its
// own: the handlers of its tasks never run at once, and a task's completions run
// straight from the loop, with no queue of a strand between (that queue cost a sixth
// of every tick of an idle device). A task whose I/O objects live on its own loop runs
// where the system reports their readiness; the tasks still spread over all workers.
//
// A worker sleeps in the kernel as soon as it has nothing to run, except right after a
// handler that served a peer (expect_peer_soon()): then, while the other workers sleep,
// it looks for its next handler for a few tens of microseconds first, so a client that
// sends its next request as soon as it has the reply is served without a thread's
// wake-up. A wake-up for a timer, a channel record or a lock sleeps again at once: a
// runtime with many idle devices pays for each of their ticks, and for no more.
//
// A program owns one Runtime for its whole life; tests own one per fixture. There is no
// implicit current runtime: whatever spawns a task or uses the blocking pool is handed
// the runtime to use. A task may keep a reference to its runtime, which outlives every
// task it runs (its shutdown destroys those still suspended).

#include "tarvo/async/detail/as_optional.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// One worker of a runtime, as a place to spawn tasks (spawn(rt, worker, body)).
struct WorkerId {
  std::size_t index = 0;
  friend bool operator==(const WorkerId&, const WorkerId&) = default;
};

// Called from a handler that has just served a peer over a socket or a serial line
// (a request read, a connection accepted): the worker running it looks for its next
// handler a little before it sleeps, since the peer is likely back within that time.
// Does nothing on any other thread.
void expect_peer_soon() noexcept;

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

  // The first worker's executor. Use it directly only to construct I/O objects outside
  // a task.
  asio::any_io_executor executor() const;
  // The executor of the next worker in turn: the strand a task runs on (see above).
  asio::any_io_executor make_strand() const;
  // The same for `worker` (taken modulo the number of workers).
  asio::any_io_executor make_strand(WorkerId worker) const;
  // The next worker in turn, for tasks that should run together.
  WorkerId next_worker() const;
  // The worker that gathers tasks which mostly sleep and wake on timers and on
  // each other (a device's tick and the forwarders of its records), always the
  // same one: their timers come due together and wake one thread once, where
  // spread over the workers they would wake each of them in turn.
  WorkerId gathering_worker() const noexcept { return WorkerId{0}; }
  // The blocking pool's executor. Prefer run_blocking().
  asio::any_io_executor blocking_executor() const;
  std::size_t worker_threads() const noexcept { return workers_; }
  // How many times a worker has looked for its next handler instead of sleeping at
  // once (see expect_peer_soon()), for tests and diagnosis.
  std::uint64_t spins() const noexcept;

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
