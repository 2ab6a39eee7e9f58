// The benchmark's reference: the plain single-threaded libmodbus server loop
// (one select over the listener and every client, modbus_receive then
// modbus_reply). Listens on 127.0.0.1 at a port the system picks, prints
// "port N", and stops when its standard input closes.
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// Serves Modbus TCP on loopback from one shared register map of 10,000 entries per area, on a port
// the system picks (port 0); getsockname reads the chosen port back so it can be printed. One
// select call watches a master set holding the listener, standard input and each accepted client.
// End of input on stdin, or a failing select, ends the loop. New clients get TCP_NODELAY, and one
// whose descriptor cannot fit in an fd_set is closed at once. For each readable client, the single
// context is pointed at that socket, then a positive receive gets a reply and a negative one
// closes and forgets the client.
int main() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(10000, 10000, 10000, 10000);
  if (ctx == nullptr || map == nullptr) return 1;
  int listener = modbus_tcp_listen(ctx, 128);
  if (listener < 0) return 1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);

  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  FD_SET(STDIN_FILENO, &all);
  int max_fd = listener;
  std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  for (;;) {
    fd_set ready = all;
    if (select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) break;
    if (FD_ISSET(STDIN_FILENO, &ready)) {
      char buf[64];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (fd == STDIN_FILENO || !FD_ISSET(fd, &ready)) continue;
      if (fd == listener) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (client >= FD_SETSIZE) {
          close(client);
          continue;
        }
        FD_SET(client, &all);
        if (client > max_fd) max_fd = client;
        continue;
      }
      modbus_set_socket(ctx, fd);
      int n = modbus_receive(ctx, query.data());
      if (n > 0) {
        modbus_reply(ctx, query.data(), n, map);
      } else if (n < 0) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
  modbus_mapping_free(map);
  modbus_free(ctx);
  return 0;
}
