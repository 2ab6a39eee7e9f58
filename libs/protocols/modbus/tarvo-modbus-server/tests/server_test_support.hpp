#pragma once
// What the server tests share: byte helpers, a blocking raw-socket client
// with time-outs, and hooks that answer, drop or delay.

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

namespace tarvo::modbus::testing {

using namespace std::chrono_literals;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An MBAP request around `pdu` with a length field that matches it.
inline Bytes mbap(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu) {
  std::size_t len = pdu.size() + 1;
  Bytes out = {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0,   0,
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), unit};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

// A blocking TCP client on the loopback address.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  bool send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or what came before the time-out or the peer's close.
  Bytes recv_exact(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // One reply ADU (header first, then its announced length).
  Bytes recv_adu(std::chrono::milliseconds timeout = 5s) {
    Bytes header = recv_exact(7, timeout);
    if (header.size() < 7) return header;
    std::size_t len = static_cast<std::size_t>(header[4] << 8 | header[5]);
    Bytes rest = recv_exact(len - 1, timeout);
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
  }

  // Sends one request and gives its reply.
  Bytes call(const Bytes& request, std::chrono::milliseconds timeout = 5s) {
    if (!send(request)) return {};
    return recv_adu(timeout);
  }

  // True when the peer closes (EOF or reset) within the time-out, with no
  // byte before it.
  bool closed_within(std::chrono::milliseconds timeout, Bytes* extra = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::uint8_t buf[512];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got > 0 && extra) extra->assign(buf, buf + got);
    return got <= 0;
  }

  // True when nothing arrives within the time-out and the connection is open.
  bool silent_for(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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
