// The stack of a connection task: the deepest paths of the line loop
// (authorization with the per-miner log, difficulty and notify, a line that
// does not decode, the deepest JSON nesting a line can hold, a refused
// share, the disconnect) run on a task started with kConnectionStack and
// must leave a wide margin. The sanitizers need far bigger frames, so this
// measures only builds without them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/server/connection.h"
#include "internal/server/connection_testutil.h"
#include "internal/server/server.h"
#include "internal/server/task.h"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr unsigned char kPaint = 0xa5;

struct Stack {
  char* lo = nullptr;  // lowest usable address
  size_t size = 0;
};

[[maybe_unused]] Stack ThisStack() {
  Stack s;
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) != 0) return s;
  void* addr = nullptr;
  size_t guard = 0;
  pthread_attr_getstack(&a, &addr, &s.size);
  pthread_attr_getguardsize(&a, &guard);
  pthread_attr_destroy(&a);
  // The block reported includes the guard pages at its low end.
  s.lo = static_cast<char*>(addr) + guard;
  s.size -= guard;
  return s;
}

// Fills the part of the stack below the caller's frame with kPaint.
[[maybe_unused]] __attribute__((noinline)) void Paint(const Stack& s) {
  char* stop = static_cast<char*>(__builtin_frame_address(0)) - 2048;  // clear of this frame
  for (volatile char* p = s.lo; p < stop; ++p) *p = static_cast<char>(kPaint);
}

// Bytes from the top of the stack down to the deepest byte written since
// Paint.
[[maybe_unused]] size_t Used(const Stack& s) {
  const char* p = s.lo;
  const char* top = s.lo + s.size;
  while (p < top && static_cast<unsigned char>(*p) == kPaint) ++p;
  return static_cast<size_t>(top - p);
}

TEST(ConnectionStack, DeepestPathsLeaveAWideMargin) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "frames under a sanitizer are not the program's";
#else
  testutil::AlphMiner w;
  auto& peer = w.peer;
  auto m = w.m;
  std::atomic<size_t> used{0};
  std::atomic<bool> done{false};
  std::string err;
  ASSERT_TRUE(StartTask(
      kConnectionStack,
      [m, &used, &done] {
        Stack s = ThisStack();
        Paint(s);
        handle_miner_connection(m);
        used.store(Used(s));
        done.store(true);
      },
      &err))
      << err;

  // The deepest nesting a line may hold: 254 bytes and the newline.
  const std::string lists = std::string(127, '[') + std::string(127, ']') + "\n";
  std::string objects;
  for (int i = 0; i < 42; i++) objects += "{\"a\":";
  objects += "1" + std::string(42, '}') + "\n";
  const struct {
    std::string line;
    std::string reply;  // the start of the last line it brings
  } steps[] = {
      {"{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"x\"]}\n",
       "{\"id\":null,\"method\":\"mining.notify\""},
      {"{\"id\":2,\"method\":\n", "{\"id\":0,\"result\":null,\"error\":[27,"},
      {lists, "{\"id\":0,\"result\":null,\"error\":[27,"},
      {"{\"id\":3,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"none\",\"nonce\":\"00\","
       "\"worker\":\"abc.rig1\"}}\n",
       "{\"id\":3,\"result\":null,\"error\":[21,"},
      {"{\"id\":4,\"method\":\"mining.extranonce.subscribe\"}\n", "{\"id\":4,\"jsonrpc\""},
      {objects, ""},
      {"{\"id\":5,\"method\":\"mining.submit\",\"params\":[1]}\n", ""},
  };
  for (const auto& s : steps) {
    ASSERT_LT(s.line.size(), 256u);
    ASSERT_TRUE(peer->Send(s.line));
    if (!s.reply.empty()) {
      std::string got = peer->ReadUntil(s.reply, 5s).value_or("none");
      EXPECT_EQ(got.rfind(s.reply, 0), 0u) << s.line << " -> " << got;
    }
  }
  // Still served after all of them.
  ASSERT_TRUE(peer->Send("{\"id\":6,\"method\":\"mining.extranonce.subscribe\"}\n"));
  EXPECT_TRUE(peer->ReadUntil("{\"id\":6,", 5s));
  peer->Close();
  for (int i = 0; i < 500 && !done.load(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done.load());
  std::printf("connection task stack: %zu of %zu bytes used\n", used.load(), kConnectionStack);
  EXPECT_LT(used.load(), kConnectionStack / 4);
#endif
}

}  // namespace
}  // namespace server
