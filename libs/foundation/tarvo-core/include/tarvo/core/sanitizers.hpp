#pragma once
// Whether this build runs under a sanitizer that changes what the process
// may do: AddressSanitizer serves every allocation from a heap of its own,
// and its checks need descriptors of their own; ThreadSanitizer's allocator
// ends the process where an allocation that does not fit would fail. gcc
// says so with a macro of its own, clang through __has_feature.

namespace tarvo::core {

#if defined(__has_feature)
#define TARVO_HAS_FEATURE(name) __has_feature(name)
#else
#define TARVO_HAS_FEATURE(name) 0
#endif

inline constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || TARVO_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kUnderThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || TARVO_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

#undef TARVO_HAS_FEATURE

}  // namespace tarvo::core
