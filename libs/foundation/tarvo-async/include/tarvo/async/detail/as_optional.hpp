#pragma once
// A task's value as an optional: a completion handler of co_spawn, or a branch
// of a race, that is given an empty optional knows that the task ended without
// a value (by its exception).

#include <asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace tarvo::async {

// The value of an operation that has none of its own.
struct Done {};

namespace detail {

template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  auto value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}
asio::awaitable<std::optional<Done>> as_optional(asio::awaitable<void> op);

}  // namespace detail
}  // namespace tarvo::async
