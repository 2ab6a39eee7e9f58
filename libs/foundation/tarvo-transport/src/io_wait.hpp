#pragma once
// The one I/O loop of the TCP, UDP and serial code: a plain system call,
// retried while it is interrupted, and a readiness wait (with an optional
// deadline) whenever the descriptor is not ready. The sockets and the port are
// only registered with the reactor; reads and writes are the plain system
// calls, so that each error is seen exactly as the system gives it. What a
// result means (a count, a closed peer, which error text, which counter) is
// left to each caller.

#include <cerrno>
#include <chrono>
#include <optional>
#include <sys/types.h>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarvo/core/duration.hpp"

namespace tarvo::transport::detail {

using Clock = std::chrono::steady_clock;

// now + d; a sum beyond the clock's range becomes a point about 30 years ahead.
inline Clock::time_point deadline_after(core::Duration d) {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 30);
  auto now = Clock::now();
  auto span = d.to_chrono();
  if (span > std::chrono::duration_cast<std::chrono::nanoseconds>(kFar)) return now + kFar;
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

enum class WaitOutcome { Ready, TimedOut, Failed };

struct WaitResult {
  WaitOutcome outcome;
  std::error_code error;  // Failed only
};

// A wait cut short by the task's own cancellation (a lost race against a
// cancellation token) must not come back as a transport failure: the caller
// would count it and could take it for a real error. It ends the operation
// the way every cancellable wait of the async layer does, by throwing.
inline void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// Waits until `object` is ready for `type`, or until `deadline` when given.
template <class Waitable, class WaitType>
asio::awaitable<WaitResult> wait_ready(Waitable& object, WaitType type,
                                       std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    std::error_code ec;
    co_await object.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);
    if (ec) co_return WaitResult{WaitOutcome::Failed, ec};
    co_return WaitResult{WaitOutcome::Ready, {}};
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *deadline);
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          object.async_wait(type, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    throw_if_aborted(timer_ec);
    co_return WaitResult{WaitOutcome::TimedOut, {}};
  }
  throw_if_aborted(wait_ec);
  if (wait_ec) co_return WaitResult{WaitOutcome::Failed, wait_ec};
  co_return WaitResult{WaitOutcome::Ready, {}};
}

}  // namespace tarvo::transport::detail

namespace tarvo::transport::detail {

// One system call (ssize_t, -1 with errno), retried while it is interrupted.
struct IoAttempt {
  ssize_t count = -1;  // the call's result when it did not fail
  int error = 0;       // errno when it failed

  bool failed() const noexcept { return count < 0; }
  bool not_ready() const noexcept { return error == EAGAIN || error == EWOULDBLOCK; }
};

template <class Call>
IoAttempt attempt_io(Call&& call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return IoAttempt{n, 0};
    const int err = errno;
    if (err != EINTR) return IoAttempt{-1, err};
  }
}

enum class IoOutcome {
  Done,      // the call gave `count` (>= 0)
  Failed,    // the call or the readiness wait failed with `error`
  TimedOut,  // the deadline passed while the descriptor was not ready
};

struct IoResult {
  IoOutcome outcome = IoOutcome::Done;
  ssize_t count = 0;
  std::error_code error;
  bool waited = false;  // the descriptor was not ready at first
};

// Makes `call` until it no longer reports "not ready", waiting for `object`
// to be ready for `type` in between (until `deadline` when given).
template <class Waitable, class WaitType, class Call>
asio::awaitable<IoResult> io_when_ready(Waitable& object, WaitType type,
                                        std::optional<Clock::time_point> deadline, Call call) {
  bool waited = false;
  for (;;) {
    const IoAttempt a = attempt_io(call);
    if (!a.failed()) co_return IoResult{IoOutcome::Done, a.count, {}, waited};
    if (!a.not_ready()) {
      co_return IoResult{IoOutcome::Failed, -1, std::error_code(a.error, std::system_category()),
                         waited};
    }
    waited = true;
    auto ready = co_await wait_ready(object, type, deadline);
    if (ready.outcome == WaitOutcome::TimedOut) {
      co_return IoResult{IoOutcome::TimedOut, -1, {}, waited};
    }
    if (ready.outcome == WaitOutcome::Failed) {
      co_return IoResult{IoOutcome::Failed, -1, ready.error, waited};
    }
  }
}

}  // namespace tarvo::transport::detail
