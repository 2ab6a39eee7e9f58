#pragma once
// How the consumers of the runtime's records (the desktop application's
// forwarders, quelta-serve's writers) take them: in batches, with a pause
// after each. Records that arrive during the pause come with the next batch,
// so a consumer is woken a bounded number of times a second however many
// requests the devices serve, and a device's worker never pays for a wake-up
// per record. The fuller a batch, the shorter the pause after it: a busy
// channel is emptied well before it could overwrite records.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo::quelta {

// The most records one batch takes.
constexpr std::size_t kEventBatchRecords = 1024;
// The pause after a batch of one record.
constexpr auto kLongestEventPause = std::chrono::milliseconds(20);

constexpr std::chrono::microseconds pause_after_batch(std::size_t records) {
  const auto left = kEventBatchRecords - std::min(records, kEventBatchRecords);
  return std::chrono::duration_cast<std::chrono::microseconds>(kLongestEventPause) *
         static_cast<std::int64_t>(left) / static_cast<std::int64_t>(kEventBatchRecords);
}

}  // namespace tarvo::quelta
