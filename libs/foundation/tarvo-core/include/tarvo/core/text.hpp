#pragma once
// Unicode-aware white-space handling for user-given names and paths.

#include <string_view>

namespace tarvo::core {

// True for a code point with the Unicode White_Space property (tab, line
// feed, vertical tab, form feed, carriage return, space, next line,
// no-break space, ogham space mark, the spaces U+2000..U+200A, line and
// paragraph separators, narrow no-break space, medium mathematical space
// and the ideographic space).
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing White_Space characters. The text
// is read as UTF-8; a byte that does not start a well-formed sequence is
// never white space, so trimming stops at it.
std::string_view trim_unicode_white_space(std::string_view text);

// True when nothing is left after trimming.
bool is_blank(std::string_view text);

}  // namespace tarvo::core
