// Lock rules the compiler checks. Under clang these expand to its
// thread-safety attributes, so a build with -Wthread-safety reports a
// guarded field touched without its lock, a function called without the
// lock it requires or with one it excludes, and a lock left held; under
// other compilers they expand to nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Bump() EXCLUSIVE_LOCKS_REQUIRED(mu_);
//   void Send() LOCKS_EXCLUDED(mu_);
//
// Fields that are shared but deliberately read or written without a lock
// (one writer that alone reads them unlocked, values set before the object
// is shared, atomics) carry NOT_GUARDED("why") instead, so every shared
// field states its rule where it is declared.
#pragma once

#if defined(__clang__)
#define POOL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define POOL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability).
#define LOCKABLE POOL_THREAD_ANNOTATION(capability("mutex"))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_LOCKABLE POOL_THREAD_ANNOTATION(scoped_lockable)

// Fields: the lock that must be held to touch the field, or the data a
// pointer points to.
#define GUARDED_BY(x) POOL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) POOL_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken only after (before) the named ones.
#define ACQUIRED_AFTER(...) POOL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) POOL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// Functions: locks the caller must hold, or must not hold (the function
// takes them itself).
#define EXCLUSIVE_LOCKS_REQUIRED(...) POOL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) POOL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) POOL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or release a lock and leave it so.
#define EXCLUSIVE_LOCK_FUNCTION(...) POOL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SHARED_LOCK_FUNCTION(...) POOL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) \
  POOL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) POOL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SHARED_UNLOCK_FUNCTION(...) POOL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) POOL_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))

// A function that returns a reference to the named lock.
#define LOCK_RETURNED(x) POOL_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off inside one function (and for the arguments of its
// calls). Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS POOL_THREAD_ANNOTATION(no_thread_safety_analysis)

// Marks a shared field that no lock guards by design; the text says why
// (who writes it, who reads it). Expands to nothing.
#define NOT_GUARDED(why)

namespace utility::thread_annotations_internal {
// Backs UNGUARDED_READ: passes the value through with the analysis off.
template <typename T>
[[nodiscard]] inline const T& UnguardedRead(const T& v) NO_THREAD_SAFETY_ANALYSIS {
  return v;
}
}  // namespace utility::thread_annotations_internal

// A read of a guarded field without its lock that is safe by design (the
// reader is the field's only writer); the comment beside the use says why.
#define UNGUARDED_READ(x) (::utility::thread_annotations_internal::UnguardedRead(x))
