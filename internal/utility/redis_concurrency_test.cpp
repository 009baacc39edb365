#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/utility/redis.h"
#include "tests/support/raw_redis.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

using namespace std::chrono_literals;

// Many threads share a small pool: every command gets its own reply, no
// push is lost, and the pool never opens more than its size.
TEST(RedisClientConcurrency, ManyThreadsShareASmallPool) {
  auto env = testenv::Redis();
  testenv::RawRedis raw(env.host, env.port);
  std::string prefix = testenv::UniqueName("redisconc");
  RedisOptions o;
  o.addr = env.addr;
  o.pool_size = 4;
  o.command_timeout = 5s;  // a loaded sanitizer build must not time out
  RedisClient c(o);

  constexpr int kThreads = 24, kOps = 150;
  std::atomic<int> failures{0};
  std::atomic<size_t> max_open{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::string own = prefix + "_k" + std::to_string(t);
      for (int i = 0; i < kOps; ++i) {
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (!c.Set(own, v).ok) ++failures;
        auto g = c.Get(own);
        if (!g.ok || g.value != v) ++failures;
        if (!c.RPush(prefix + "_list", v).ok) ++failures;
        size_t open = c.OpenConnections();
        size_t seen = max_open.load();
        while (open > seen && !max_open.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(max_open.load(), 4u);
  auto all = raw.List(prefix + "_list");
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kOps));
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  raw.DeleteMatching(prefix + "*");
}

// Close while threads are busy: each call either succeeds or reports the
// closed client; afterwards nothing stays open.
TEST(RedisClientConcurrency, CloseWhileBusy) {
  auto env = testenv::Redis();
  testenv::RawRedis raw(env.host, env.port);
  std::string prefix = testenv::UniqueName("redisclose");
  RedisOptions o;
  o.addr = env.addr;
  o.pool_size = 3;
  o.command_timeout = 5s;
  auto c = std::make_shared<RedisClient>(o);

  std::atomic<int> odd{0};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close_ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        bool was_closed = closed.load();
        auto r = c->RPush(prefix + "_l" + std::to_string(t), "x");
        if (!r.ok && r.error != kRedisClosed) ++odd;
        if (r.ok && was_closed) ++after_close_ok;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  c->Close();
  closed = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(after_close_ok.load(), 0);
  EXPECT_EQ(c->OpenConnections(), 0u);
  raw.DeleteMatching(prefix + "*");
}

}  // namespace
}  // namespace utility
