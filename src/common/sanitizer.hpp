#pragma once
// ZUN_ADDRESS_SANITIZER is defined in builds under AddressSanitizer, whichever
// compiler: GCC says so with __SANITIZE_ADDRESS__, Clang with __has_feature.
// Memory kept for reuse is not kept there, so that a use after the last
// release still shows.

#if defined(__SANITIZE_ADDRESS__)
#define ZUN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUN_ADDRESS_SANITIZER 1
#endif
#endif
