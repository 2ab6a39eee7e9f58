/*
 * Checks that os_error_text gives the system's message for an error number, or a system-category
 * std::error_code, followed by "(os error N)", including numbers without a message.
 */
#include "tarvo/core/os_error.hpp"

#include <cerrno>
#include <clocale>

#include <gtest/gtest.h>

namespace {

TEST(OsErrorText, KnownNumbersReadInEnglish) {
  // The expected numbers are the Linux errno values of these names.
  EXPECT_EQ(tarvo::core::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(tarvo::core::os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(tarvo::core::os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
}

TEST(OsErrorText, UnknownNumber) {
  EXPECT_EQ(tarvo::core::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
