#pragma once
// Runs one coroutine to its end on a private io_context (single thread).

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tarvo::transport::testing {

// co_spawn wants a default-constructible result; a Result<T, E> is not.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  auto value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

// Starts `op`; `out` receives its result when it ends.
template <class T>
void spawn_io(asio::io_context& io, asio::awaitable<T> op, std::optional<T>& out) {
  asio::co_spawn(io, as_optional(std::move(op)),
                 [&out](std::exception_ptr e, std::optional<T> value) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(value);
                 });
}

template <class T>
T run_io(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, as_optional(std::move(op)), [&](std::exception_ptr e, std::optional<T> value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  io.restart();
  while (!out && !failure) {
    if (io.run_one() == 0) break;
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace tarvo::transport::testing
