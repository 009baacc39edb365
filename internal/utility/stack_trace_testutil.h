// A call stack of known depth for the stack trace tests.
#pragma once

#include <execinfo.h>

namespace utility::testutil {

[[gnu::noinline]] inline int CaptureFrames(void** frames, int max) {
  int n = backtrace(frames, max);
  asm volatile("" ::: "memory");  // keeps the frame: no tail call
  return n;
}

// backtrace() from depth calls below the caller. Outside any anonymous
// namespace so that the trace names it.
[[gnu::noinline]] inline int TraceAtDepth(int depth, void** frames, int max) {
  int n = depth > 0 ? TraceAtDepth(depth - 1, frames, max) : CaptureFrames(frames, max);
  asm volatile("" ::: "memory");
  return n;
}

}  // namespace utility::testutil
