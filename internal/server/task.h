// Detached tasks with a small stack, for the one task per miner connection:
// ten thousand of them must fit in the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace server {

// Stack of a connection task. Its deepest paths (authorization with the
// per-miner log, error lines with their stack trace, the deepest JSON a
// line can hold) reach about 23 KiB, see connection_stack_test; 128 KiB
// leaves a wide margin for the database, bus and account-check calls.
// The sanitizers' instrumentation needs more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnectionStack = 2 * 1024 * 1024;
#else
inline constexpr size_t kConnectionStack = 128 * 1024;
#endif

// Runs fn on a new detached thread with the given stack size. False with
// *err set when the thread cannot be made (fn is then dropped, not run).
[[nodiscard]] bool StartTask(size_t stack_bytes, std::function<void()> fn, std::string* err);

}  // namespace server
