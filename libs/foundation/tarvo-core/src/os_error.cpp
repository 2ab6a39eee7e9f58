/*
 * Turns an errno value, or a system or generic error_code, into "description (os error N)" using
 * glibc's strerrordesc_np. Other categories give their own message.
 */
#include "tarvo/core/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tarvo::core {

std::string os_error_text(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) {
    return fmt::format("Unknown error {} (os error {})", errnum, errnum);
  }
  return fmt::format("{} (os error {})", desc, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace tarvo::core
