// UNDER_ASAN is defined where the tests are built with AddressSanitizer,
// whose shadow memory and slowness some tests cannot work with.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
