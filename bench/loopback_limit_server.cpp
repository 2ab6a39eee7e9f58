// The benchmark's ceiling: what loopback TCP itself allows for this request
// and reply. It parses nothing: for every 12 bytes a connection sends it
// answers one fixed reply of 259 bytes (function 3, 125 registers) that
// carries the request's first two bytes, the transaction id the load client
// checks. One epoll loop per hardware thread, connections dealt out over
// them in turn, so it is not held back by a single core.
//
// Listens on 127.0.0.1 at a port the system picks, prints "port N", and
// stops when its standard input closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kRequestSize = 12;
constexpr std::size_t kReplySize = 7 + 2 + 250;

struct Client {
  int fd = -1;
  std::size_t held = 0;  // bytes of an unfinished request
  std::uint8_t pending[kRequestSize]{};
};

std::array<std::uint8_t, kReplySize> fixed_reply() {
  std::array<std::uint8_t, kReplySize> r{};
  r[5] = static_cast<std::uint8_t>(kReplySize - 6);
  r[6] = 1;
  r[7] = 3;
  r[8] = 250;
  return r;
}

void serve(int ep) {
  std::array<std::uint8_t, kReplySize> reply = fixed_reply();
  std::vector<std::uint8_t> in(64 * 1024);
  std::vector<std::uint8_t> out;
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Client*>(events[i].data.ptr);
      ssize_t got = recv(c->fd, in.data(), in.size(), 0);
      if (got <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        delete c;
        continue;
      }
      out.clear();
      for (ssize_t k = 0; k < got; ++k) {
        c->pending[c->held++] = in[static_cast<std::size_t>(k)];
        if (c->held == kRequestSize) {
          reply[0] = c->pending[0];
          reply[1] = c->pending[1];
          out.insert(out.end(), reply.begin(), reply.end());
          c->held = 0;
        }
      }
      if (!out.empty()) (void)send(c->fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  const unsigned loops = std::max(2u, std::thread::hardware_concurrency());
  std::vector<int> epolls;
  for (unsigned i = 0; i < loops; ++i) {
    epolls.push_back(epoll_create1(EPOLL_CLOEXEC));
    std::thread(serve, epolls.back()).detach();
  }
  // Accepts on a thread of its own; the main thread waits for the end of input.
  std::thread([listener, &epolls] {
    for (std::size_t next = 0;; ++next) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Client{fd};
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(epolls[next % epolls.size()], EPOLL_CTL_ADD, fd, &ev);
    }
  }).detach();

  std::printf("port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);
}
