#pragma once

#include <string_view>

namespace tarvo::shell {

// Writes `message` and a line break to standard error and aborts the whole
// process at once, on whichever thread: nothing is unwound, no exit work runs.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace tarvo::shell
