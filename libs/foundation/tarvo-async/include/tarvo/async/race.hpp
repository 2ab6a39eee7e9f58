#pragma once
// race(): the one race of the async layer. A wait that races operations
// against a timer or a token goes through it, mostly by way of
// until_cancelled (cancellation.hpp) and until_deadline (time.hpp). (Not
// awaitable_operators' operator||: a branch that throws does not end that
// race.) A loop that waits on one token all its life (an Interval's ticks,
// a TCP session's frame reads) watches it once with a TokenWatch
// (token_watch.hpp) instead, since a race per wait costs several task hops.
//
// race(stop, ops...) starts `stop` and the operations `ops` together:
// - A cancellation token as the stop is looked at first: one already
//   cancelled stops the race before anything starts. A deadline is not: a
//   timer already due still lets the operations start, and the first to
//   complete wins, so a value that is there already is taken.
// - The first to complete decides; every other branch is then cancelled and
//   awaited before race() returns.
// - A value an operation produced is never dropped: every operation that
//   completed with a value gives it, also when the stop or another operation
//   came first (a record received or a connection accepted in the same
//   moment must not vanish; the next wait sees the token first).
// - When no operation produced a value, the first to complete says why: an
//   exception of an operation is rethrown (an exception ends the race at
//   once), an Asio operation or stop cut short (the waiting task itself is
//   being cancelled) throws asio::system_error(operation_aborted), and a stop
//   that fired gives `stopped`.
//
// A branch is an asio::awaitable<T>, run as a task of its own on the caller's
// executor (its strand), whose value is T (Done for awaitable<void>); or an
// Asio operation started with asio::experimental::deferred, used as it is,
// whose value is the tuple of its completion arguments, error code first,
// unless that code says it was cut short (operation_aborted, or a channel's
// channel_cancelled). A CancellationToken as the stop waits on the caller's
// executor.

#include "tarvo/async/detail/as_optional.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarvo::async {

template <class... V>
struct Raced {
  // The stop came first (or, for a token, was cancelled before the start).
  bool stopped = false;
  // Each operation's value, in the order of race()'s arguments, when it produced one.
  std::tuple<std::optional<V>...> values;
};

namespace detail {

[[noreturn]] void rethrow(std::exception_ptr e);
[[noreturn]] void throw_aborted(std::error_code ec);

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<asio::awaitable<T, Executor>> : std::true_type {};

// A cancellation token (cancellation.hpp): looked at first, then waited for.
template <class T>
concept TokenStop = requires(const T& t, const asio::any_io_executor& ex) {
  { t.is_cancelled() } -> std::convertible_to<bool>;
  t.async_wait(ex, asio::experimental::deferred);
};

template <class T>
auto race_branch(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  return asio::co_spawn(ex, as_optional(std::move(op)), asio::experimental::deferred);
}
template <TokenStop Token>
auto race_branch(const asio::any_io_executor& ex, const Token& token) {
  return token.async_wait(ex, asio::experimental::deferred);
}
template <class Op>
requires(!IsAwaitable<Op>::value && !TokenStop<Op>) Op
    race_branch(const asio::any_io_executor&, Op op) {
  return op;
}

template <class Op>
struct OpSignature;
template <class Signature, class Initiation, class... Args>
struct OpSignature<asio::experimental::deferred_async_operation<Signature, Initiation, Args...>> {
  using type = Signature;
};

// How one branch's part of the group's completion reads: `arity` arguments
// from position `At`, a value when it produced one, else its failure.
template <class Signature>
struct Completion;

// A task: its exception and its value.
template <class T>
struct Completion<void(std::exception_ptr, std::optional<T>)> {
  using value_type = T;
  static constexpr std::size_t arity = 2;

  template <std::size_t At, class All>
  static std::optional<T> value(All& all) {
    return std::move(std::get<At + 1>(all));
  }
  template <std::size_t At, class All>
  [[noreturn]] static void fail(All& all) {
    rethrow(std::get<At>(all));
  }
};

// An Asio operation: its arguments, unless it was cut short. A channel's
// receive says so with an error of its own.
template <class... Args>
struct Completion<void(std::error_code, Args...)> {
  using value_type = std::tuple<std::error_code, std::decay_t<Args>...>;
  static constexpr std::size_t arity = 1 + sizeof...(Args);

  template <std::size_t At, class All>
  static std::optional<value_type> value(All& all) {
    const std::error_code& ec = std::get<At>(all);
    if (ec == asio::error::operation_aborted ||
        ec == asio::experimental::error::channel_cancelled) {
      return std::nullopt;
    }
    return take<At>(all, std::make_index_sequence<arity>());
  }
  template <std::size_t At, class All>
  [[noreturn]] static void fail(All&) {
    throw_aborted(asio::error::operation_aborted);
  }

 private:
  template <std::size_t At, class All, std::size_t... I>
  static std::optional<value_type> take(All& all, std::index_sequence<I...>) {
    return value_type(std::move(std::get<At + I>(all))...);
  }
};

template <class Op>
using BranchSignature = typename OpSignature<decltype(race_branch(
    std::declval<const asio::any_io_executor&>(), std::declval<Op>()))>::type;

// Where each branch's arguments start in the group's completion (after the
// completion order).
template <class... Signatures>
constexpr std::array<std::size_t, sizeof...(Signatures)> argument_offsets() {
  std::array<std::size_t, sizeof...(Signatures)> at{};
  std::size_t next = 1;
  std::size_t i = 0;
  ((at[i++] = next, next += Completion<Signatures>::arity), ...);
  return at;
}

template <class StopSignature, class... OpSignatures>
struct Settle {
  using Result = Raced<typename Completion<OpSignatures>::value_type...>;
  static constexpr auto at = argument_offsets<StopSignature, OpSignatures...>();

  template <class All>
  static Result decide(All& all) {
    return decide(all, std::make_index_sequence<sizeof...(OpSignatures)>());
  }

  template <class All, std::size_t... I>
  static Result decide(All& all, std::index_sequence<I...>) {
    const std::size_t first = std::get<0>(all)[0];
    Result out{first == 0, {Completion<OpSignatures>::template value<at[I + 1]>(all)...}};
    if ((std::get<I>(out.values).has_value() || ...)) {
      return out;
    }
    if (first == 0) {
      if (!Completion<StopSignature>::template value<at[0]>(all)) {
        Completion<StopSignature>::template fail<at[0]>(all);
      }
      return out;
    }
    ((first == I + 1 ? Completion<OpSignatures>::template fail<at[I + 1]>(all) : void()), ...);
    rethrow(nullptr);  // unreachable: the first operation had a value or a failure
  }
};

}  // namespace detail

// What an operation given to race() produces.
template <class Op>
using RaceValue = typename detail::Completion<detail::BranchSignature<Op>>::value_type;

// See the contract at the top of this header.
template <class Stop, class... Ops>
asio::awaitable<Raced<RaceValue<Ops>...>> race(Stop stop, Ops... ops) {
  using Settle = detail::Settle<detail::BranchSignature<Stop>, detail::BranchSignature<Ops>...>;
  if constexpr (detail::TokenStop<Stop>) {
    if (stop.is_cancelled()) {
      co_return Raced<RaceValue<Ops>...>{true, {}};
    }
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto all =
      co_await asio::experimental::make_parallel_group(detail::race_branch(ex, std::move(stop)),
                                                       detail::race_branch(ex, std::move(ops))...)
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return Settle::decide(all);
}

}  // namespace tarvo::async
