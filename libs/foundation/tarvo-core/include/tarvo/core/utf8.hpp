#pragma once
// Checking UTF-8 and making text of bytes that may not be UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::core {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as text: each maximal ill-formed subsequence (the longest run
// that starts like a sequence but cannot be completed, or else one stray
// byte) becomes one U+FFFD, the replacement Unicode recommends.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvo::core
