#pragma once
// ReadySet: where one consumer of many channels learns which of them have
// something for it, without a task, or a wait, of its own for each channel.
//
//   ReadySet ready;
//   rx.notify_when_ready(ready, 7);  // one-shot: 7 is listed once rx has something
//   co_await ready.wait();           // until a key is listed
//   ready.take(keys);                // every key listed so far, in order
//   ... take what rx holds, then arm it again: rx.notify_when_ready(ready, 7)
//
// A channel lists its key straight from the thread that sends into it, and
// wakes the set's one waiting task only when that task waits: a consumer of a
// thousand channels that each get a record at the same moment wakes once,
// where a task per channel would be woken and run a thousand times. A key is
// listed once for each arming; a key whose source has gone may still come
// once, and the consumer passes over a key it no longer knows.
//
// Copies share one set. One task at a time waits on it.

#include "tarvo/async/detail/wait.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo::async {

namespace detail {
struct ReadySetState final : WaitState {
  std::vector<std::uint64_t> keys;  // under mutex
};
}  // namespace detail

class ReadySet {
 public:
  ReadySet();

  // Lists `key`; from any thread, with no lock of the caller's held that the
  // waiting task could need.
  void notify(std::uint64_t key) const;
  // Completes once a key is listed (at once when one is). Cancellable: a
  // cancelled wait throws asio::system_error(operation_aborted) and loses no key.
  asio::awaitable<void> wait() const;
  // Every key listed since the last take, in the order listed, in place of
  // `keys`'s contents (whose storage is kept for the next take).
  void take(std::vector<std::uint64_t>& keys) const;

 private:
  std::shared_ptr<detail::ReadySetState> state_;
};

namespace detail {

// A channel's arming for a ReadySet: parked among the channel's waiters like a
// task, it lists its key instead of resuming anything. No task waits on it,
// so no event loop needs to know it.
class ReadyNotice final : public Waiter {
 public:
  ReadyNotice(ReadySet set, std::uint64_t key) : set_(std::move(set)), key_(key) {}

  void complete(std::error_code) override {
    ReadySet set = std::move(set_);
    const std::uint64_t key = key_;
    delete this;
    set.notify(key);
  }

 private:
  ReadySet set_;
  std::uint64_t key_;
};

}  // namespace detail
}  // namespace tarvo::async
