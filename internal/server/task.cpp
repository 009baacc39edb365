/*
 * Hands a callable to a new detached pthread through a heap copy, which belongs to StartTask until
 * pthread_create succeeds and to Run from then on.
 */
#include "internal/server/task.h"

#include <pthread.h>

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
  // rc keeps the first failure, as later steps run only while it is 0. No thread took arg then, so
  // it is freed here.
  if (rc != 0) {
    delete arg;
    if (err) *err = std::strerror(rc);
    return false;
  }
  return true;
}

}  // namespace server
