#pragma once
// Operating-system error texts: "{C-library message} (os error {n})".
// The message comes from strerrordesc_np, which stays English whatever
// locale the process has set.

#include <string>
#include <system_error>

namespace tarvo::core {

// "Connection refused (os error 111)"; an unknown number reads "Unknown error {n}".
std::string os_error_text(int errnum);

// The same for a std::error_code of the system category; other categories
// give their own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace tarvo::core
