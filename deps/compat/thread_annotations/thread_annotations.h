#pragma once

// Clang thread-safety attributes; empty under other compilers. Header-only:
// the media library, the application and the shared test helpers all use it.
#if defined(__clang__)
#define BV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BV_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) BV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) BV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BV_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) BV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BV_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS BV_THREAD_ANNOTATION(no_thread_safety_analysis)
