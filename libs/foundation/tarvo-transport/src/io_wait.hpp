#pragma once
// The one I/O loop of the TCP, UDP and serial code: a plain system call,
// retried while it is interrupted, and a readiness wait (with an optional
// deadline) whenever the descriptor is not ready. The sockets and the port are
// only registered with the reactor; reads and writes are the plain system
// calls, so that each error is seen exactly as the system gives it. What a
// result means (a count, a closed peer, which error text, which counter) is
// left to each caller.

#include <cerrno>
#include <optional>
#include <sys/types.h>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tarvo/async/runtime.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/core/fd_io.hpp"

namespace tarvo::transport::detail {

using Clock = async::Clock;

enum class WaitOutcome { Ready, TimedOut, Failed };

struct WaitResult {
  WaitOutcome outcome;
  std::error_code error;  // Failed only
};

// The reactor reports the system's errors with their numbers but in a
// category of its own; in the system's category they read as every other OS
// error does ("... (os error 104)").
inline std::error_code as_system_error(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return {ec.value(), std::system_category()};
  return ec;
}

// A wait cut short by the task's own cancellation (a lost race against a
// cancellation token) must not come back as a transport failure: the caller
// would count it and could take it for a real error. It ends the operation
// the way every cancellable wait of the async layer does, by throwing.
inline void throw_if_aborted(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// A peer made a descriptor ready: it may well be back within microseconds (a
// client's next request once it has the reply), so the worker looks for it a
// moment before it sleeps.
inline WaitResult peer_ready() {
  async::expect_peer_soon();
  return WaitResult{WaitOutcome::Ready, {}};
}

// Waits until `object` is ready for `type`, or until `deadline` when given.
template <class Waitable, class WaitType>
asio::awaitable<WaitResult> wait_ready(Waitable& object, WaitType type,
                                       std::optional<Clock::time_point> deadline) {
  std::error_code ec;
  if (!deadline) {
    co_await object.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);
  } else {
    auto ready = co_await async::until_deadline(
        *deadline, object.async_wait(type, asio::experimental::deferred));
    if (!ready) co_return WaitResult{WaitOutcome::TimedOut, {}};
    ec = std::get<0>(*ready);
  }
  if (ec) co_return WaitResult{WaitOutcome::Failed, as_system_error(ec)};
  co_return peer_ready();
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
  const ssize_t n = core::retry_interrupted(call);
  if (n >= 0) return IoAttempt{n, 0};
  return IoAttempt{-1, errno};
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

inline IoResult received(const std::error_code& ec, std::size_t count) {
  if (!ec) {
    if (count > 0) async::expect_peer_soon();
    return IoResult{IoOutcome::Done, static_cast<ssize_t>(count), {}, false};
  }
  // The reactor reports a stream's orderly end as an error of its own.
  if (ec == asio::error::eof) return IoResult{IoOutcome::Done, 0, {}, false};
  return IoResult{IoOutcome::Failed, -1, as_system_error(ec), false};
}

// Receives into `buf` through the reactor, until `deadline` when given. The
// reactor's first attempt is the receive itself, and a socket with nothing to
// read then waits for its data without being armed again: a readiness wait
// (async_wait) costs one more system call on every wait, which is most of what
// a server spends beside the request itself when its client waits for each
// reply before it sends the next request. The completion always goes through
// the worker's queue, so the other tasks of the worker take their turn between
// two receives. The same result as io_when_ready: a count (0 for a peer that
// closed), or the system's own error.
template <class Socket>
asio::awaitable<IoResult> receive_when_ready(Socket& socket, asio::mutable_buffer buf,
                                             std::optional<Clock::time_point> deadline) {
  std::error_code ec;
  std::size_t n = 0;
  if (!deadline) {
    n = co_await socket.async_receive(buf, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);
  } else {
    // A receive that took its bytes off the socket gives them, even when the
    // deadline passed in the same moment.
    auto got = co_await async::until_deadline(
        *deadline, socket.async_receive(buf, asio::experimental::deferred));
    if (!got) co_return IoResult{IoOutcome::TimedOut, -1, {}, false};
    std::tie(ec, n) = *got;
  }
  co_return received(ec, n);
}

}  // namespace tarvo::transport::detail
