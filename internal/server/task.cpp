#include "internal/server/task.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace server {

namespace {

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

bool StartTask(size_t stack_bytes, std::function<void()> fn, std::string* err) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    if (err) *err = std::strerror(rc);
    return false;
  }
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, Run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    if (err) *err = std::strerror(rc);
    return false;
  }
  return true;
}

TaskStack::TaskStack() {
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) != 0) return;
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  if (pthread_attr_getstack(&a, &addr, &size) == 0 && pthread_attr_getguardsize(&a, &guard) == 0 &&
      size > guard) {
    // The block reported includes the guard at its low end.
    lo_ = static_cast<char*>(addr) + guard;
  }
  pthread_attr_destroy(&a);
}

__attribute__((noinline)) void TaskStack::ReleaseBelowCaller() const {
  if (lo_ == nullptr) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // This frame and the system call's wrapper lie within a few hundred
  // bytes below the caller's frame: keep their page.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 1024;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(lo_) + page - 1) & ~(page - 1);
  const uintptr_t end = here & ~(page - 1);
  if (end <= lo) return;
  // Failure costs only memory.
  (void)::madvise(reinterpret_cast<void*>(lo), end - lo, MADV_DONTNEED);
}

}  // namespace server
