#pragma once
// run_blocking(): runs a plain function on the runtime's blocking pool and resumes the
// calling task with its result, so no worker thread waits for the disk, a name look-up
// or a serial drain.
//
//   auto read = [path] { return read_file(path); };
//   auto bytes = co_await run_blocking(rt, std::move(read));
//
// Name the function first, as above: g++ 12 destroys the captures of a lambda written
// inside the co_await expression twice. The function is moved to the pool: capture by
// value. Its exception is rethrown in the task. The call is not cancellable: once
// started the function runs to its end and the task waits for it.

#include "tarvo/async/runtime.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvo::async {

namespace detail {
template <class F, class R = std::invoke_result_t<F&>>
auto async_run_blocking(asio::any_io_executor pool, F f) {
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, asio::any_io_executor pool, F f) {
          asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr e;
            try {
              f();
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          });
        },
        asio::use_awaitable, std::move(pool), std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, asio::any_io_executor pool, F f) {
          asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr e;
            std::optional<R> r;
            try {
              r.emplace(f());
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable {
              std::move(h)(e, std::move(r));
            });
          });
        },
        asio::use_awaitable, std::move(pool), std::move(f));
  }
}
}  // namespace detail

// Runs `f` on `rt`'s blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& rt, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::async_run_blocking(rt.blocking_executor(), std::move(f));
  } else {
    auto r = co_await detail::async_run_blocking(rt.blocking_executor(), std::move(f));
    co_return std::move(*r);
  }
}

}  // namespace tarvo::async
