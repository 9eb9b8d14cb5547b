#pragma once

// Lock annotations, checked by clang's -Wthread-safety and empty elsewhere (g++).
// They say which lock guards which member and what a function expects held (REQUIRES) or
// takes itself (EXCLUDES); scripts/check-threads (the scripts/test step "threads")
// compiles the agent's and the Coordinator's sources with clang to check them.
// Locks are util::Mutex (util/mutex.h), the capability these annotations name.

#if defined(__clang__)
#define TAVIRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVIRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVIRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVIRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVIRO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVIRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) TAVIRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVIRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) TAVIRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVIRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVIRO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TAVIRO_THREAD_ANNOTATION(lock_returned(x))
#define ACQUIRED_AFTER(...) TAVIRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVIRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
