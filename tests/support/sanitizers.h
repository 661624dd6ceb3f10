// QM_UNDER_ASAN: the test is built with AddressSanitizer, by GCC or clang.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_UNDER_ASAN 1
#endif
#endif
