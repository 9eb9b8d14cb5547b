#pragma once

// Lock annotations, checked by clang's -Wthread-safety and empty elsewhere (g++).
// They document which lock guards which member and what a function expects held.

#if defined(__clang__)
#define TAVIRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVIRO_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) TAVIRO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVIRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  TAVIRO_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) TAVIRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVIRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVIRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
