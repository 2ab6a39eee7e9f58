#pragma once
// What the server tests share: byte helpers, the blocking raw-socket client,
// and hooks that answer, drop or delay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo/async/time.hpp"
#include "tarvo/modbus/hook.hpp"
#include "tarvo/modbus/pdu.hpp"
#include "tarvo/modbus/testing/hex.hpp"
#include "tarvo/modbus/testing/raw_client.hpp"

namespace tarvo::modbus::testing {

using namespace std::chrono_literals;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Polls `condition` until it holds or the time-out passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A hook whose behaviour each test sets: answer in on_request, drop in
// on_response, or delay the reply. Counts its calls. The test thread sets
// the behaviour while the server's threads read it, hence the lock.
class ScriptedHook final : public ModbusHook {
 public:
  void set_answer(std::optional<ModbusResponse> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::atomic<bool> drop{false};  // on_response gives none
  std::atomic<int> delay_ms{0};   // before on_response answers
  std::atomic<int> requests{0};
  std::atomic<int> responses{0};
  std::atomic<int> replies{0};
  std::atomic<int> last_unit{-1};
  std::atomic<int> last_transaction{-1};

  std::string debug_description() const override { return "ScriptedHook"; }

  asio::awaitable<std::optional<ModbusResponse>> on_request(RequestContextPtr context) override {
    ++requests;
    last_unit = context->unit_id;
    last_transaction = context->transaction_id;
    std::optional<ModbusResponse> answer;
    {
      std::lock_guard lock(mutex_);
      answer = answer_;
    }
    co_return answer;
  }

  asio::awaitable<std::optional<ModbusResponse>> on_response(RequestContextPtr context,
                                                             ModbusResponse response) override {
    (void)context;
    ++responses;
    int delay = delay_ms.load();
    if (delay > 0) {
      co_await async::sleep_for(std::chrono::milliseconds(delay));
    }
    if (drop.load()) co_return std::nullopt;
    co_return response;
  }

  void on_reply(const RequestContext& context, const ModbusResponse& response,
                std::span<const std::uint8_t> pdu) override {
    ++replies;
    std::lock_guard lock(mutex_);
    last_request_pdu_.assign(context.pdu.begin(), context.pdu.end());
    last_reply_ = response;
    last_reply_pdu_.assign(pdu.begin(), pdu.end());
  }

  // What the last on_reply saw: the request's PDU, the response and its PDU.
  Bytes last_request_pdu() {
    std::lock_guard lock(mutex_);
    return last_request_pdu_;
  }
  std::optional<ModbusResponse> last_reply() {
    std::lock_guard lock(mutex_);
    return last_reply_;
  }
  Bytes last_reply_pdu() {
    std::lock_guard lock(mutex_);
    return last_reply_pdu_;
  }

 private:
  std::mutex mutex_;
  std::optional<ModbusResponse> answer_;
  Bytes last_request_pdu_;
  std::optional<ModbusResponse> last_reply_;
  Bytes last_reply_pdu_;
};

// Everything published on a traffic channel so far.
inline std::vector<TrafficRecord> drain(TrafficReceiver& rx) {
  std::vector<TrafficRecord> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) {
      if (r.error().is_lagged()) continue;
      break;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tarvo::modbus::testing
