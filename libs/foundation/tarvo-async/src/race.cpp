/*
 * Out-of-line helpers for race(): rethrowing a stored error, throwing an aborted code, and turning
 * a void awaitable into one that yields an optional.
 */
#include "tarvo/async/race.hpp"

#include <asio/system_error.hpp>

#include <stdexcept>

namespace tarvo::async::detail {

void rethrow(std::exception_ptr e) {
  // An empty pointer means the race recorded neither a value nor an error.
  if (!e) {
    throw std::logic_error("race ended without a value or an error");
  }
  std::rethrow_exception(e);
}

void throw_aborted(std::error_code ec) { throw asio::system_error(ec); }

asio::awaitable<std::optional<Done>> as_optional(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::optional<Done>(Done{});
}

}  // namespace tarvo::async::detail
