// Lock annotations the compiler can check.
//
// A member written `int n_ QV_GUARDED_BY(mu_);` may only be touched with mu_
// held, and a function marked QV_REQUIRES(mu_) only called so. Clang checks
// this with -Wthread-safety (CI runs that pass); other compilers see nothing.
// Only a mutex type that carries the annotations itself can be checked: use
// qv::Mutex and qv::MutexLock (base/mutex.h) for state annotated this way.
#ifndef QV_BASE_THREAD_ANNOTATIONS_H_
#define QV_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// The member may only be read or written with `x` held.
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points at may only be touched with `x` held.
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// This lock is always taken before / after the ones named.
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks named.
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks named (the function takes them).
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / releases the locks named (none: the object itself).
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function returns a reference to the lock named.
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function whose locking it cannot follow; say
// why beside it.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QV_BASE_THREAD_ANNOTATIONS_H_
