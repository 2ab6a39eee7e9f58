#pragma once
// The counters of one transport or connection. They only grow; other tasks
// may read them at any time.

#include <atomic>
#include <cstdint>

namespace tarvo::transport {

struct TransportStats {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  // A frame is one successful send or receive call, whatever it carried.
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> errors{0};

  void count_sent(std::uint64_t n) {
    bytes_sent.fetch_add(n, std::memory_order_relaxed);
    frames_sent.fetch_add(1, std::memory_order_relaxed);
  }
  void count_received(std::uint64_t n) {
    bytes_received.fetch_add(n, std::memory_order_relaxed);
    frames_received.fetch_add(1, std::memory_order_relaxed);
  }
  void count_error() { errors.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace tarvo::transport
