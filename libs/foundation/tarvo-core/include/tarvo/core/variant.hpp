#pragma once
// Helpers for the closed types that are a std::variant of small structs: an
// overload set to visit them with, and the index of an alternative, so that
// a variant whose order doubles as a table of kinds can say so in a
// static_assert.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvo::core {

// std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T, class Variant>
struct AlternativeIndex;

template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static_assert((std::is_same_v<T, Ts> + ...) == 1, "T must be exactly one alternative");
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};

// The index of T among the alternatives of Variant, which holds it once.
template <class T, class Variant>
inline constexpr std::size_t alternative_index = AlternativeIndex<T, Variant>::value;

// An alternative that carries nothing but its kind: a kind whose message is
// fixed.
template <auto K>
struct KindOnly {
  static constexpr decltype(K) kind = K;
  bool operator==(const KindOnly&) const = default;
};

template <class Variant, std::size_t... I>
constexpr bool kinds_at_their_indexes(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(std::variant_alternative_t<I, Variant>::kind) == I) && ...);
}

// Whether every alternative of Variant names its own index in its static
// `kind`: the check that the order of the alternatives is the order of the
// kinds they name.
template <class Variant>
constexpr bool kinds_in_index_order() {
  return kinds_at_their_indexes<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace tarvo::core
