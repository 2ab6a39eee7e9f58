#pragma once
// Reading a whole text file that a user names (a project, a page's file):
// only a regular file is read, since a FIFO or a device could block for
// ever or never end (/dev/zero), and the text must be UTF-8.

#include <string>
#include <string_view>

#include "tarvo/core/result.hpp"

namespace tarvo::core {

// The reasons that are not the system's own error texts.
inline constexpr std::string_view kNulInFileName = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file as text, or why it cannot be had, without the file's name
// (the caller says what it was reading): the system's text "{message} (os
// error {n})" ("Is a directory (os error 21)" for a directory, "Cannot
// allocate memory (os error 12)" when the text does not fit in memory), or
// one of the reasons above. Blocking.
Result<std::string, std::string> read_regular_text_file(const std::string& path);

}  // namespace tarvo::core
