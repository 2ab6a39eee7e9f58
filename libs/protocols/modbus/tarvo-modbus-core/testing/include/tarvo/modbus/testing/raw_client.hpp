#pragma once
// A blocking Modbus TCP client on the loopback address with time-outs, for
// tests that talk to a server byte by byte or request by request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tarvo/modbus/pdu.hpp"

namespace tarvo::modbus::testing {

using namespace std::chrono_literals;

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

  // The reply PDU to `pdu` sent to `unit` under the next transaction id, or
  // none when no whole reply came within the time-out.
  std::optional<Bytes> request(std::uint8_t unit, const Bytes& pdu,
                               std::chrono::milliseconds timeout = 2s) {
    Bytes reply = call(mbap(++tid_, unit, pdu), timeout);
    if (reply.size() < 8 || reply.size() != 6u + (reply[4] << 8 | reply[5])) return std::nullopt;
    return Bytes(reply.begin() + 7, reply.end());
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
  std::uint16_t tid_ = 0;
};

}  // namespace tarvo::modbus::testing
