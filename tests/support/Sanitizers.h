// Which sanitizer the test binary was built with, for the tests whose
// figures or limits a sanitizer changes (stack sizes, descriptors, memory).
// g++ tells of a sanitizer by a macro, clang through __has_feature.
#ifndef QEL_TESTS_SANITIZERS_H_
#define QEL_TESTS_SANITIZERS_H_

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define QEL_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QEL_TEST_THREAD_SANITIZER 1
#endif

namespace qeltest {

#if defined(QEL_TEST_ADDRESS_SANITIZER)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#if defined(QEL_TEST_THREAD_SANITIZER)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

}  // namespace qeltest

#endif  // QEL_TESTS_SANITIZERS_H_
