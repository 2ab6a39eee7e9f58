#pragma once
// Semaphore: a count of permits handed to waiting tasks in FIFO order; used to bound
// the connections a listener serves at a time.
//
//   Semaphore limit(1024);
//   auto permit = co_await limit.acquire();   // std::nullopt once closed
//
// A permit gives itself back when dropped, also after the Semaphore object is gone, so
// it can travel with the connection it admits.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace tarvo::async {

namespace detail {
class SemaphoreState;
}

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : state_(std::move(o.state_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }
  // Gives the permit back early; empty afterwards.
  void release() noexcept;

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // One permit, waiting while none is free; std::nullopt when the semaphore is (or
  // gets) closed. Cancellable (throws asio::system_error(operation_aborted)).
  asio::awaitable<std::optional<SemaphorePermit>> acquire();
  // A permit when one is free and nobody waits; never waits.
  std::optional<SemaphorePermit> try_acquire();
  // Refuses every waiting and later acquire(); permits held stay valid.
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tarvo::async
