// The stack of a connection task: the deepest paths of the line loop
// (authorization with the per-miner log, difficulty and notify, a line that
// does not decode, the deepest JSON nesting a line can hold, a refused
// share, the disconnect) run on a task started with kConnectionStack and
// must leave a wide margin. The sanitizers need far bigger frames, so this
// measures only builds without them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        handle_miner_connection(m, StackPages::kKeep);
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
  std::this_thread::sleep_for(50ms);  // the task's last log line
#endif
}

// Resident pages in [from, to), both page-aligned.
size_t ResidentPages(uintptr_t from, uintptr_t to) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (to <= from) return 0;
  std::vector<unsigned char> v((to - from) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, v.data()) != 0) return v.size();
  size_t n = 0;
  for (unsigned char b : v) n += b & 1;
  return n;
}

// A line to send and the start of the line it brings ("" for none).
struct Step {
  std::string line;
  std::string reply;
};

// The fixture miner's connection task on a stack of kConnectionStack,
// painted first, watched from the test.
struct WatchedTask {
  std::atomic<pid_t> tid{0};
  std::atomic<uintptr_t> lo{0};
  std::atomic<bool> done{false};

  [[nodiscard]] bool Start(std::shared_ptr<coin::MinerObj> m, StackRelease when, std::string* err) {
    return StartTask(
        kConnectionStack,
        [this, m, when] {
          Stack s = ThisStack();
          Paint(s);
          lo.store(reinterpret_cast<uintptr_t>(s.lo));
          tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          handle_miner_connection(m, StackPages::kRelease, when);
          done.store(true);
        },
        err);
  }

  // For each step: sends the line, reads its reply, waits until the task is
  // in the system call waiting() looks for and counts the stack pages
  // resident below the page it waits in (SIZE_MAX: it never waited there).
  std::vector<size_t> Run(testenv::StratumConn& peer, const std::vector<Step>& steps,
                          uintptr_t (*waiting)(pid_t)) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::vector<size_t> counts;
    for (const Step& st : steps) {
      EXPECT_TRUE(peer.Send(st.line));
      if (!st.reply.empty()) {
        EXPECT_TRUE(peer.ReadUntil(st.reply, 5s)) << st.line;
      }
      uintptr_t sp = 0;
      for (int i = 0; i < 500 && (sp = waiting(tid.load())) == 0; i++) {
        std::this_thread::sleep_for(10ms);
      }
      const uintptr_t from = (lo.load() + page - 1) & ~(page - 1);
      counts.push_back(sp == 0 ? SIZE_MAX : ResidentPages(from, sp & ~(page - 1)));
    }
    return counts;
  }

  // Closes peer; true when the task then ends within 5 s.
  bool EndsAfterClose(testenv::StratumConn& peer) {
    peer.Close();
    for (int i = 0; i < 500 && !done.load(); i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the task's last log line
    return done.load();
  }
};

const Step kAuthorize{"{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"x\"]}\n",
                      "{\"id\":null,\"method\":\"mining.notify\""};
const Step kSubscribeExtranonce{"{\"id\":2,\"method\":\"mining.extranonce.subscribe\"}\n",
                                "{\"id\":2,"};
const Step kPong{"{\"id\":0,\"result\":\"pong\"}\n", ""};

// Once its lines are handled and its connection has stayed quiet, a task
// waiting for the next line holds no stack page below the page of its
// waiting read: the pages the deep paths touched (here the whole stack,
// painted first) went back. A share-less miner stays in this state for as
// long as it is idle.
TEST(ConnectionStack, IdleTaskHoldsOnlyThePagesOfItsRead) {
  testutil::AlphMiner w;
  WatchedTask task;
  std::string err;
  ASSERT_TRUE(task.Start(w.m, {50ms, 0ms}, &err)) << err;
  EXPECT_EQ(task.Run(*w.peer, {kAuthorize, kSubscribeExtranonce}, testutil::WaitingInRecv),
            (std::vector<size_t>{0, 0}));
  EXPECT_TRUE(task.EndsAfterClose(*w.peer));
}

// Lines that come while the connection has not yet been quiet long enough
// find the pages the one before them left (the answers of a keepalive wave
// would otherwise fault them in again, miner after miner, and flush every
// CPU's TLB as each gave them back), and the wait does not hold up the
// end of the connection.
TEST(ConnectionStack, LinesWithinTheQuietTimeKeepThePages) {
  testutil::AlphMiner w;
  WatchedTask task;
  std::string err;
  ASSERT_TRUE(task.Start(w.m, {60s, 0ms}, &err)) << err;
  for (size_t pages :
       task.Run(*w.peer, {kAuthorize, kPong, kSubscribeExtranonce}, testutil::WaitingInPoll)) {
    EXPECT_GT(pages, 0u);
    EXPECT_NE(pages, SIZE_MAX) << "the task never waited for its connection to be quiet";
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(task.EndsAfterClose(*w.peer));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace server
