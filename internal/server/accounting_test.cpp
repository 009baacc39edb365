/*
 * Runs the share bookkeeping against Redis and compares what stays in memory with what reached the
 * cache. RowAccepts plays the coin row's part and has to run before AccountHandledShare, which
 * reads the Status, Accepts and difficulty it leaves on the miner. The status passed along is the
 * one from before the share; "authorized" there, with "online" on the miner, starts the
 * first-share steps. Tests that watch, stop or stall the server start a private one, and Monitor
 * turns the commands it executed into lines that can be compared in order.
 */
#include "internal/server/accounting.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/stratum/mhs.h"
#include "internal/stratum/mhs_testutil.h"
#include "internal/utility/zonedtime.h"
#include "tests/support/private_redis.h"
#include "tests/support/stderr_capture.h"

namespace server {
namespace {

using Clock = std::chrono::system_clock;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// What the row leaves on the miner for one accepted share of difficulty d.
void RowAccepts(coin::MinerObj& m, double d, bool block = false) {
  m.Status = "online";
  m.Diff.Difficulty = d;
  // Accepts sums difficulties while Submits counts shares with block set: a plain share of
  // difficulty 4 adds 4 here and nothing there.
  m.Accepts += d;
  m.LastSubmitime = Clock::now();
  if (block) ++m.Submits;
}

// The commands a Redis server executes, as "<COMMAND> <first argument>",
// read through MONITOR until a marker sent afterwards comes by.
class Monitor {
 public:
  // Construct it before the commands to be observed, because MONITOR reports only what runs after
  // it. The five-second limit covers the connect and the later reads, so a marker that never
  // arrives ends in a test failure and not in a hang.
  explicit Monitor(int port) {
    timeval tv{5, 0};
    c_ = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (!c_ || c_->err) {
      ADD_FAILURE() << "monitor connect failed";
      return;
    }
    redisSetTimeout(c_, tv);
    // Waiting for this reply means the server is already monitoring when the constructor returns,
    // and Until reads nothing but command lines.
    auto* r = static_cast<redisReply*>(redisCommand(c_, "MONITOR"));
    if (r) freeReplyObject(r);
  }
  ~Monitor() {
    // A context that failed to connect is still allocated and must be freed; only a null one is
    // skipped.
    if (c_) redisFree(c_);
  }

  // Sends the marker on raw and returns what came before it.
  Lines Until(testenv::RawRedis& raw) {
    // Redis reports commands in the order it executes them, so whatever ran before the marker is
    // read before it, even though it came over another connection.
    raw.Do({"ECHO", "monitor-marker"});
    Lines out;
    while (c_ && !c_->err) {
      void* p = nullptr;
      if (redisGetReply(c_, &p) != REDIS_OK || !p) break;
      auto* r = static_cast<redisReply*>(p);
      std::string line(r->str ? r->str : "", r->str ? r->len : 0);
      freeReplyObject(r);
      std::vector<std::string> args;
      // A line has the time and the client in front, then the arguments in double quotes. Each
      // pass takes one argument and leaves q on its closing quote, so the next search starts
      // behind it: "SET" "k" "v" gives SET, k and v.
      for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1)) {
        size_t end = q + 1;
        std::string a;
        while (end < line.size() && line[end] != '"') {
          // Drops the backslash and keeps the character after it, so an escaped quote does not end
          // the argument.
          if (line[end] == '\\' && end + 1 < line.size()) ++end;
          a.push_back(line[end++]);
        }
        args.push_back(a);
        q = end;
      }
      if (args.size() >= 2 && args[0] == "ECHO" && args[1] == "monitor-marker") return out;
      if (args.empty()) continue;
      // Has to come after the marker check: the marker is itself an ECHO, and skipping it here
      // would leave the loop reading until the time limit.
      if (args[0] == "PING" || args[0] == "ECHO") continue;
      out.push_back(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    }
    ADD_FAILURE() << "monitor ended before the marker";
    return out;
  }

 private:
  redisContext* c_ = nullptr;
};

TEST(Accounting, FirstShareTakesOverTheLingeringConnection) {
  mhstest::Bench b;
  const auto t_old = Clock::now() - 30s;
  auto lingering = b.Miner("u", "r", "old", "offline");
  lingering->Accepts = 3;
  lingering->OfflineTime = t_old;
  auto idle = b.Miner("u", "r", "idle", "offline");  // no accepted share: lingers on
  idle->OfflineTime = Clock::now() - 10s;
  auto other = b.Miner("u", "r2", "other", "offline");  // another miner name
  other->Accepts = 1;
  auto live = b.Miner("u", "r", "live", "online");  // not lingering
  live->Accepts = 1;

  auto m = b.Miner("u", "r", "new", "authorized");
  RowAccepts(*m, 4);
  // The flags are accepted, block and handled. Of the four other records only "old" meets every
  // condition of the takeover: same User and Miner, Accepts above 0 and "offline".
  AccountHandledShare(*m, "authorized", true, false, true);

  EXPECT_EQ(lingering->NeedExit.load(), 1);
  EXPECT_EQ(idle->NeedExit.load(), 0);
  EXPECT_EQ(other->NeedExit.load(), 0);
  EXPECT_EQ(live->NeedExit.load(), 0);
  EXPECT_EQ(m->NeedExit.load(), 0);
  // The idle record went offline later, 10 seconds ago against 30, so this also shows that the
  // time comes from the matching record and not from the latest one.
  EXPECT_EQ(m->OfflineTime, t_old);

  auto e = b.server.MMhs.Load("u.r_0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->MinerId, "new");
  EXPECT_EQ(e->Status, "online");
  ASSERT_EQ(e->Accepts.size(), 1u);
  // The entry keeps the share's own difficulty, since the share is added to it after the restore
  // and does not depend on the miner's total.
  EXPECT_EQ(e->Accepts[0].Diff, 4);
  // No cached figures: the restore set Accepts to 0, and that is written.
  EXPECT_EQ(m->Accepts, 0);
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "accepts")), "0");
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "diff")), "4");
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "lastsubmit")),
            utility::FormatRFC3339(utility::ZonedTime::Local(m->LastSubmitime)));
  // Neither key is written: the share had no block, and Accepts was 0 after the restore, not the 1
  // that makes a retry due.
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "submits")), "<nil>");
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "retry")), "<nil>");
  EXPECT_EQ(b.raw->List(b.ListKey("u", "r", "accepts")).size(), 1u);

  // Later shares of the connection neither walk Miners nor restore.
  auto late = b.Miner("u", "r", "late", "offline");
  late->Accepts = 2;
  m->Submits = 7;
  RowAccepts(*m, 4);
  AccountHandledShare(*m, "online", true, false, true);
  EXPECT_EQ(late->NeedExit.load(), 0);
  EXPECT_EQ(m->Submits, 7);
  // The total goes on from the restored 0, so 0 + 4 is written.
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "accepts")), "4");
  EXPECT_EQ(b.server.MMhs.Load("u.r_0")->Accepts.size(), 2u);
}

TEST(Accounting, RetryRisesWhenAcceptsIsExactlyOne) {
  mhstest::Bench b;
  auto m = b.Miner("u", "r", "id1", "authorized");
  // Shares of difficulty 1 by a miner with no cached figures: the restore
  // on the first share sets Accepts to 0, so the second makes it 1.
  struct Step {
    const char* prev;
    int64_t retry;
    const char* cached;
  } steps[] = {{"authorized", 0, "<nil>"}, {"online", 1, "1"}, {"online", 1, "1"}};
  // Share one makes Accepts 1, but the restore puts it back to 0 and no retry is due. Share two
  // makes it 1 again, so Retry becomes 1 and is written. Share three makes it 2, and the cached
  // "1" is left from the share before.
  for (const Step& s : steps) {
    RowAccepts(*m, 1);
    AccountHandledShare(*m, s.prev, true, false, true);
    EXPECT_EQ(m->Retry, s.retry) << m->Accepts;
    EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "retry")), s.cached) << m->Accepts;
  }
  EXPECT_EQ(m->Accepts, 2);
  EXPECT_EQ(b.server.MMhs.Load("u.r_0")->Accepts.size(), 3u);
}

TEST(Accounting, BlockCandidateWritesSubmitsAndFurtherAuthorizationRestoresAgain) {
  mhstest::Bench b;
  b.raw->Do({"SET", b.PoolKey("u", "r", "blocks"), "5"});
  auto m = b.Miner("u", "r", "id1", "authorized");
  RowAccepts(*m, 2, /*block=*/true);
  AccountHandledShare(*m, "authorized", true, true, true);
  EXPECT_EQ(b.raw->Get(b.PoolKey("u", "r", "submits")), "1");
  EXPECT_EQ(m->Blocks, 5);

  // A new authorization on the connection: its next accepted share runs
  // the first-share steps again and adds the cached counters once more.
  m->Status = "authorized";
  RowAccepts(*m, 2);
  AccountHandledShare(*m, "authorized", true, false, true);
  // The restore adds to Blocks and does not replace it: 0 + 5 the first time, 5 + 5 the second.
  EXPECT_EQ(m->Blocks, 10);
  EXPECT_EQ(m->Submits, 2);  // 1 + the cached 1
  // The second authorization finds the entry under the same user, name and index, so the share
  // joins the first one there.
  EXPECT_EQ(b.server.MMhs.Size(), 1u);
  EXPECT_EQ(b.server.MMhs.Load("u.r_0")->Accepts.size(), 2u);
}

TEST(Accounting, UnhandledShareWritesNothing) {
  mhstest::Bench b;
  auto m = b.Miner("u", "r", "id1", "authorized");
  // 1 is the value that would raise Retry, so a Retry of 0 at the end shows that the early return
  // comes first.
  m->Accepts = 1;
  AccountHandledShare(*m, "authorized", false, false, false);
  m->Status = "online";
  // Now the status has changed from "authorized" to "online", yet without handled not even the
  // hashrate entry is created.
  AccountHandledShare(*m, "authorized", false, false, false);
  EXPECT_EQ(b.server.MMhs.Size(), 0u);
  EXPECT_EQ(m->Retry, 0);
  for (const char* k : {"accepts", "lastsubmit", "diff", "retry"})
    EXPECT_FALSE(b.raw->Exists(b.PoolKey("u", "r", k))) << k;
}

TEST(Accounting, CacheCommandsComeInTheirOrder) {
  testenv::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  mhstest::Bench b(redis.addr());
  // The restore replaces the row's 3 with this cached 1, which makes a retry due and brings its
  // write into the sequence. It is set before the monitor starts, so it is not listed itself.
  b.raw->Do({"SET", b.PoolKey("u", "r", "accepts"), "1"});
  Monitor mon(redis.port());
  auto m = b.Miner("u", "r", "id1", "authorized");
  RowAccepts(*m, 3, /*block=*/true);
  AccountHandledShare(*m, "authorized", true, true, true);
  const std::string p = "pool_" + b.server.MinerType + "_u_r_0_";
  const std::string l = "mhs_" + b.server.MinerType + "_u_r_0_";
  // Sixteen reads come first, then seven writes. The reads have to be finished before the counters
  // are copied, because the restored values are the ones written.
  EXPECT_EQ(mon.Until(*b.raw),
            (Lines{"GET " + p + "submits",     "GET " + p + "blocks",     "GET " + p + "rejects",
                   "GET " + p + "retry",       "GET " + p + "staleds",    "GET " + p + "lowdiffs",
                   "GET " + p + "duplicates",  "GET " + p + "formats",    "GET " + p + "others",
                   "GET " + p + "accepts",     "GET " + p + "rewards",    "GET " + p + "fee",
                   "GET " + p + "startsubmit", "GET " + l + "starttime",  "LRANGE " + l + "accepts",
                   "LRANGE " + l + "rejects",  "SET " + p + "accepts",    "SET " + p + "submits",
                   "SET " + p + "retry",       "SET " + p + "lastsubmit", "RPUSH " + l + "accepts",
                   "EXPIRE " + l + "accepts",  "SET " + p + "diff"}));
  EXPECT_EQ(m->Retry, 1);
  EXPECT_EQ(b.raw->Get(p + "accepts"), "1");
  EXPECT_EQ(b.raw->Get(p + "retry"), "1");
  // Unlike Accepts, the difficulty is not touched by the restore and remains that of the share.
  EXPECT_EQ(b.raw->Get(p + "diff"), "3");
  for (const char* k : {"accepts", "submits", "retry", "lastsubmit", "diff"}) {
    // 604800 seconds are seven days; the two seconds below it allow for the time the test takes.
    const int64_t ttl = b.raw->Ttl(p + k);
    EXPECT_TRUE(ttl <= 604800 && ttl >= 604798) << k << " " << ttl;
  }
}

TEST(Accounting, RedisDownOrStalledTheShareIsStillAccountedAndTheClientComesBack) {
  testenv::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  mhstest::Bench b(redis.addr(), 200ms);
  auto m = b.Miner("u", "r", "id1", "authorized");
  redis.Stop();

  testenv::StderrCapture cap;
  RowAccepts(*m, 1);
  AccountHandledShare(*m, "authorized", true, false, true);
  RowAccepts(*m, 1);
  AccountHandledShare(*m, "online", true, false, true);
  Lines lines = cap.Take();
  // Restore: 13 counters, then the entry's start time and two lists, then
  // the summary; each write of the two shares fails with its own line.
  const std::string p = b.PoolKey("u", "r", "");
  const std::vector<std::string> want_prefix = {
      "[LoadIntCache]Error retrieving data from Redis: " + p + "submits, ",
      "[LoadFloatCache]Error retrieving data from Redis: " + p + "accepts, ",
      "[LoadTimeCache]Error retrieving data from Redis: " + p + "startsubmit, ",
      "[LoadMhsCache]Error getting list values: ",
      "from redis u.r ",
      "[StoreFloatCache]Error storing data in Redis: " + p + "accepts, ",
      "[StoreTimeCache]Error storing data in Redis: " + p + "lastsubmit, ",
      "[StoreCacheMhsItem]Error pushing data to Redis list: ",
      "[StoreFloatCache]Error storing data in Redis: " + p + "diff, ",
      "[StoreFloatCache]Error storing data in Redis: " + p + "accepts, ",
      "[StoreIntCache]Error storing data in Redis: " + p + "retry, ",
      "[StoreTimeCache]Error storing data in Redis: " + p + "lastsubmit, ",
      "[StoreCacheMhsItem]Error pushing data to Redis list: ",
      "[StoreFloatCache]Error storing data in Redis: " + p + "diff, ",
  };
  // Sixteen failed reads, one summary, and nine failed writes: four for the first share (accepts,
  // lastsubmit, the push, diff) and five for the second, whose Accepts of exactly 1 adds retry.
  ASSERT_EQ(lines.size(), 16u + 1u + 9u);
  // Maps each prefix to its line. The reads are only sampled: 0 is the first of nine integer
  // counters, 9 the first float, 12 the time and 14 the first list. From the summary at 16 on,
  // every line is checked.
  const size_t at[] = {0, 9, 12, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  for (size_t i = 0; i < want_prefix.size(); ++i)
    EXPECT_EQ(lines[at[i]].rfind(want_prefix[i], 0), 0u) << at[i] << ": " << lines[at[i]];
  // In memory everything happened.
  auto e = b.server.MMhs.Load("u.r_0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Accepts.size(), 2u);
  EXPECT_EQ(m->Retry, 1);
  EXPECT_EQ(m->Accepts, 1);

  // Redis back: the next share is written without any line.
  ASSERT_TRUE(redis.Start());
  RowAccepts(*m, 1);
  AccountHandledShare(*m, "online", true, false, true);
  EXPECT_EQ(cap.Take(), Lines{});
  // The restarted server has none of the earlier data; a new raw
  // connection looks at it.
  testenv::RawRedis fresh("127.0.0.1", redis.port());
  // The total is kept in memory and written whole, so the second share's 1 is included although
  // its own write was lost.
  EXPECT_EQ(fresh.Get(b.PoolKey("u", "r", "accepts")), "2");
  // Lost pushes are not repeated: the list has only the newest share, while the entry in memory
  // has all three.
  EXPECT_EQ(fresh.List(b.ListKey("u", "r", "accepts")).size(), 1u);
  EXPECT_EQ(b.server.MMhs.Load("u.r_0")->Accepts.size(), 3u);

  // Redis stalled: each write gives up after the command time limit with
  // its line, and the share is kept in memory.
  redis.Pause();
  RowAccepts(*m, 1);
  AccountHandledShare(*m, "online", true, false, true);
  redis.Resume();
  lines = cap.Take();
  // Accepts is 3 by now, so no retry is due and the share makes just the four regular writes.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[StoreFloatCache]Error storing data in Redis: " + p + "accepts, ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(b.server.MMhs.Load("u.r_0")->Accepts.size(), 4u);
  RowAccepts(*m, 1);
  AccountHandledShare(*m, "online", true, false, true);
  EXPECT_EQ(cap.Take(), Lines{});
  // The stalled share is part of this total, 3 + 1, so the cached counter has caught up.
  EXPECT_EQ(fresh.Get(b.PoolKey("u", "r", "accepts")), "4");
}

}  // namespace
}  // namespace server
