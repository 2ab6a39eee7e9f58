#pragma once
// Whether this build runs under a sanitizer that changes what the process
// may do: AddressSanitizer serves every allocation from a heap of its own,
// and its checks need descriptors of their own. gcc says so with a macro of
// its own, clang through __has_feature.

namespace tarvo::core {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

}  // namespace tarvo::core
