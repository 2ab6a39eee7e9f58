/*
 * Creates a UDP socket, binds it to a local endpoint and returns it as an asio socket along with
 * the address actually bound. Options from UdpConfig are applied to the raw descriptor only after
 * the bind, then a multicast group is joined when the endpoint asks for one. The descriptor
 * belongs to an FdGuard until asio takes it, so no early return leaks it. Each failure comes back
 * as a TransportError rather than being thrown.
 */
#include "tarvo/transport/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "socket_util.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/transport/tcp.hpp"

namespace tarvo::transport {

namespace {

// Turns an errno value into a std::error_code in the system category.
std::error_code os_code(int err) { return std::error_code(err, std::system_category()); }

// Yields an empty error_code on success, so callers can test the result directly with `if (auto e
// = ...)`.
std::error_code set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  return os_code(errno);
}

}  // namespace

Result<BoundUdp, TransportError> bind_udp(const asio::any_io_executor& executor,
                                          const core::Endpoint& local, const UdpConfig& config) {
  auto addr = core::endpoint_socket_addr(local);
  if (!addr) return unexpected(TransportError::from_endpoint_error(addr.error()));
  // Every socket and bind failure message names the target address and the OS error text.
  auto fail = [&](int err) {
    return detail::io_error_with_text(
        err, fmt::format("failed to bind UDP {}: {}", socket_addr_text(*addr),
                         core::os_error_text(err)));
  };
  detail::FdGuard fd(
      ::socket(addr->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return unexpected(fail(errno));
  if (::bind(fd.get(), addr->data(), addr->length) != 0) return unexpected(fail(errno));

  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  // The asio protocol must match the descriptor's address family, which is taken from the resolved
  // address.
  socket.assign(addr->is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.get(), ec);
  if (ec) return unexpected(fail(ec.value()));
  // From here on the asio socket owns the descriptor and closes it on any later early return.
  int raw = fd.release();

  auto bound = local_socket_addr(raw);
  if (!bound) return unexpected(bound.error());
  // The option level (IPv6 or IP) below follows the family that was actually bound.
  const bool v6 = bound->is_v6();

  if (config.broadcast) {
    if (auto e = set_option(raw, SOL_SOCKET, SO_BROADCAST, 1)) {
      return unexpected(TransportError::invalid_configuration(
          fmt::format("failed to set broadcast: {}", core::os_error_text(e))));
    }
  }
  if (config.multicast_ttl) {
    // Clamps before narrowing to int, so a value of 4294967295 is passed as 2147483647.
    int ttl = static_cast<int>(std::min<std::uint32_t>(*config.multicast_ttl, INT_MAX));
    auto e = v6 ? set_option(raw, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl)
                : set_option(raw, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
    if (auto r = err_multicast_ttl(e); !r) return unexpected(r.error());
  }
  {
    // Loopback is set on every socket, whether or not it is multicast, because false must also
    // take effect.
    int loop = config.multicast_loop ? 1 : 0;
    auto e = v6 ? set_option(raw, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop)
                : set_option(raw, IPPROTO_IP, IP_MULTICAST_LOOP, loop);
    if (auto r = err_multicast_loopback(e); !r) return unexpected(r.error());
  }
  if (config.send_buffer_size)
    set_option(raw, SOL_SOCKET, SO_SNDBUF,
               static_cast<int>(std::min<std::size_t>(*config.send_buffer_size, INT_MAX)));
  if (config.recv_buffer_size)
    set_option(raw, SOL_SOCKET, SO_RCVBUF,
               static_cast<int>(std::min<std::size_t>(*config.recv_buffer_size, INT_MAX)));

  if (local.multicast) {
    const std::string& host = local.host_or_path;
    in6_addr group6{};
    in_addr group4{};
    // IPv6 is tried first, and a host that parses as neither family is rejected below.
    if (inet_pton(AF_INET6, host.c_str(), &group6) == 1) {
      // IPv6 multicast addresses begin with the byte 0xFF.
      if (group6.s6_addr[0] != 0xFF)
        return unexpected(TransportError::invalid_endpoint(err_not_multicast(host)));
      ipv6_mreq req{};
      req.ipv6mr_multiaddr = group6;
      // Interface 0 leaves the choice of interface to the system.
      req.ipv6mr_interface = 0;
      std::error_code e;
      if (::setsockopt(raw, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
        e = os_code(errno);
      if (auto r = err_join_multicast(e); !r) return unexpected(r.error());
    } else if (inet_pton(AF_INET, host.c_str(), &group4) == 1) {
      // Outside the multicast range the system refuses the join itself.
      ip_mreq req{};
      req.imr_multiaddr = group4;
      // INADDR_ANY leaves the choice of interface to the system.
      req.imr_interface.s_addr = htonl(INADDR_ANY);
      std::error_code e;
      if (::setsockopt(raw, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
        e = os_code(errno);
      if (auto r = err_join_multicast(e); !r) return unexpected(r.error());
    } else {
      return unexpected(
          TransportError::invalid_endpoint(fmt::format("invalid multicast IP: {}", host)));
    }
  }
  return BoundUdp{std::move(socket), *bound};
}

}  // namespace tarvo::transport
