#pragma once
// The result type of every fallible operation: a value or a closed error value.

#include <tl/expected.hpp>

namespace tarvo {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace tarvo
