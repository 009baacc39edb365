/*
 * Checks the window arithmetic on shares of known age, then the two database steps and the timer
 * loop on a small server. The fixture puts miners into the server and gives it bounded queues that
 * no database task empties. A test runs a step on its own thread and drains the queue afterwards,
 * so the rows of one step must fit into it. The statistics test also fills Redis, since trimming
 * has to shorten the lists there and in memory alike.
 */
#include "internal/server/dbif/miners_timer.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/context.h"
#include "internal/stratum/mhs_testutil.h"

namespace dbif {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kNexaOne = 4294967295.0;
constexpr double kAlphOne = 68719476735.0;

// Takes milliseconds so that a case can lie just past a window's edge; seconds and hours convert
// without loss.
coin::MhsItem At(Clock::time_point now, milliseconds age, double diff = 1) {
  return {now - age, diff};
}

TEST(MhsWindowsTest, DiffOneByCoin) {
  EXPECT_EQ(DiffOneShareHashesAvg("alph"), kAlphOne);
  EXPECT_EQ(DiffOneShareHashesAvg("nexa"), kNexaOne);
  // The coin name is matched exactly, so a capital letter leads to the general factor.
  EXPECT_EQ(DiffOneShareHashesAvg("Alph"), kNexaOne);
}

// Window index: 0 = 5m, 1 = 15m, 2 = 30m, 3 = 1h, 4 = 3h, 5 = 6h, 6 = 12h,
// 7 = 24h, 8 = 48h.
TEST(MhsWindowsTest, WindowsTable) {
  // A fixed time makes the ages exact, which the edge cases at 300 s and 48 h depend on.
  const Clock::time_point now = Clock::time_point(seconds(1800000000));
  // In the last mixed case the accepts are 30 h, 5 h and 600 s old and the reject 4 h. The
  // 15-minute window holds only the 600 s share of difficulty 3. From 6 h on the 5 h share and the
  // reject join in, giving 1 reject in 3 shares; at 48 h the 30 h share makes it 1 in 4.
  struct Case {
    const char* name;
    std::vector<coin::MhsItem> accepts, rejects;
    double diff_one;
    // Expected values by window index; in acc, rej and ratio an empty list stands for nine zeros.
    std::array<double, 9> acc, rej, mhs, ratio;
  } cases[] = {
      {"nexa one share of 1 aged 100 s",
       {At(now, seconds(100))}, {}, kNexaOne,
       {1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, {}, {}},
      {"alph the same", {At(now, seconds(100))}, {}, kAlphOne,
       {1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, {}, {}},
      {"exactly 300 s old counts in 5m", {At(now, seconds(300), 2)}, {}, kNexaOne,
       {2, 2, 2, 2, 2, 2, 2, 2, 2}, {}, {}, {}},
      {"300.001 s old does not", {At(now, milliseconds(300001), 2)}, {}, kNexaOne,
       {0, 2, 2, 2, 2, 2, 2, 2, 2}, {}, {}, {}},
      {"48 h edge", {At(now, seconds(172800)), At(now, seconds(172801))}, {}, kNexaOne,
       {0, 0, 0, 0, 0, 0, 0, 0, 1}, {}, {}, {}},
      {"one reject and three accepts in 5m: ratio 0.25 whatever the diffs",
       {At(now, seconds(10), 100), At(now, seconds(20), 5), At(now, seconds(30), 0.5)},
       {At(now, seconds(40))}, kNexaOne,
       {105.5, 105.5, 105.5, 105.5, 105.5, 105.5, 105.5, 105.5, 105.5},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}, {},
       {0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25}},
      {"rejects only", {}, {At(now, seconds(1000)), At(now, hours(2))}, kNexaOne,
       {}, {0, 0, 1, 1, 2, 2, 2, 2, 2}, {}, {0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"shares spread over the windows",
       {At(now, hours(30)), At(now, hours(5)), At(now, seconds(600), 3)},
       {At(now, hours(4))}, kNexaOne,
       {0, 3, 3, 3, 3, 4, 4, 4, 5}, {0, 0, 0, 0, 0, 1, 1, 1, 1}, {},
       {0, 0, 0, 0, 0, 1.0 / 3, 1.0 / 3, 1.0 / 3, 0.25}},
      {"no shares", {}, {}, kNexaOne, {}, {}, {}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    coin::MhsObj e;
    e.Accepts.assign(c.accepts.begin(), c.accepts.end());
    e.Rejects.assign(c.rejects.begin(), c.rejects.end());
    coin::WindowSet w = ComputeMhsWindows(e, now, c.diff_one);
    for (size_t i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      EXPECT_DOUBLE_EQ(w[i].Accepts, c.acc[i]);
      EXPECT_DOUBLE_EQ(w[i].Rejects, c.rej[i]);
      EXPECT_DOUBLE_EQ(w[i].RejectRatio, c.ratio[i]);
      // sum * diff_one / window / 1e6
      EXPECT_DOUBLE_EQ(w[i].Mhs, c.acc[i] * c.diff_one / coin::kWindowSeconds[i] / 1000000);
    }
  }
  coin::MhsObj one;
  one.Accepts = {At(now, seconds(100))};
  // Literal results, so this check does not repeat the formula as the loop does: 4294967295 / 300
  // / 1000000, and 16 times as much for alph. The tolerance matches the eight decimals written.
  EXPECT_NEAR(ComputeMhsWindows(one, now, kNexaOne)[coin::W5M].Mhs, 14.31655765, 1e-8);
  EXPECT_NEAR(ComputeMhsWindows(one, now, kAlphOne)[coin::W5M].Mhs, 229.06492245, 1e-8);
}

// Queues without a database, and a server with a Redis client of its own
// (mhstest::Bench: unique coin name, keys removed afterwards).
class MinersTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_shared<db::DbContext>();
    // The steps send from the test's own thread, and a send may wait on a full queue, so a test
    // must not produce more than 64 rows before draining.
    ctx_->Miners_ch = std::make_shared<utility::Queue<db::Miners_db_msg>>(64);
    ctx_->MinersStats_ch = std::make_shared<utility::Queue<db::MinersStats_db_msg>>(64);
    // The steps do not use the context passed to them; rows reach these queues through the server.
    b_.server.DbCtx = ctx_;
    // Selects the hashes per share only. Redis keys are built from MinerType, which is a separate
    // name.
    b_.server.CoinCtx.Coin = "nexa";
    // RunMinersTimer would return at once without this queue.
    b_.server.ExitDbMiners = std::make_shared<utility::Queue<bool>>(256);
  }
  // Every miner is called rig1 and gets no index here, so two records of one user are twins. The
  // default of 5 accepts makes a record eligible for a row.
  std::shared_ptr<coin::MinerObj> Miner(const std::string& user, const std::string& id,
                                        const std::string& status, seconds since_last,
                                        double accepts = 5) {
    auto m = b_.Miner(user, "rig1", id, status);
    m->Accepts = accepts;
    // Relative to the real clock, because the step reads the time itself. A record set 301 s back
    // can only get older, so it stays past the 300 s limit.
    m->LastSubmitime = Clock::now() - since_last;
    return m;
  }
  // A zero wait ends the loop at the first empty read, so this takes just what is already queued.
  std::vector<db::Miners_db_msg> DrainMiners() {
    std::vector<db::Miners_db_msg> out;
    while (auto r = ctx_->Miners_ch->ReceiveFor(milliseconds(0))) out.push_back(*r);
    return out;
  }
  std::vector<db::MinersStats_db_msg> DrainStats() {
    std::vector<db::MinersStats_db_msg> out;
    while (auto r = ctx_->MinersStats_ch->ReceiveFor(milliseconds(0))) out.push_back(*r);
    return out;
  }
  mhstest::Bench b_;
  std::shared_ptr<db::DbContext> ctx_;
};

TEST_F(MinersTimerTest, MinersRowsPreferALiveRecord) {
  Miner("alice", "a1", "online", seconds(10));
  Miner("alice", "a2", "offline", seconds(10));       // live twin a1: skipped
  Miner("bob", "b1", "offline", seconds(10));         // no live twin: both
  Miner("bob", "b2", "offline", seconds(20));
  // Its status is online, yet the row is expected to say offline: the age of the last share
  // decides.
  Miner("carol", "c1", "online", seconds(301));       // stale by time, no twin
  Miner("dave", "d1", "online", seconds(1), 0);       // nothing accepted
  Miner("", "e1", "online", seconds(1));              // no user
  notify_miners_db(b_.server, *ctx_);
  // A multiset, because bob's two rows are equal and both have to be counted.
  std::multiset<std::string> got;
  for (auto& r : DrainMiners()) got.insert(r.User + "/" + r.State);
  EXPECT_EQ(got, (std::multiset<std::string>{"alice/online", "bob/offline", "bob/offline",
                                             "carol/offline"}));
}

// Three entries cover the branches: alice is connected and due for a trim, bob is connected but
// not due, and zed has no connected miner.
TEST_F(MinersTimerTest, StatsRowsWindowsTotalsAndTrim) {
  auto alice = Miner("alice", "a1", "online", seconds(1));
  Miner("bob", "b1", "online", seconds(1));
  const Clock::time_point now = Clock::now();
  coin::MhsObj a;
  a.MinerId = "a1";
  a.Name = b_.server.MinerType;
  a.User = "alice";
  a.Miner = "rig1";
  a.Index = "0";
  a.StartDayTime = now - hours(53);  // due for a trim
  // Two accepts and one reject lie beyond 48 h, so one of each should survive the trim.
  a.Accepts = {At(now, hours(50), 7), At(now, hours(49), 7), At(now, seconds(60), 2)};
  a.Rejects = {At(now, hours(49)), At(now, seconds(30))};
  b_.server.MMhs.Store("alice.rig1_0", a);
  // Redis starts with the same shares as memory, since the step removes there as many as memory
  // dropped: 3 - 2 accepts and 2 - 1 rejects.
  for (const auto& s : a.Accepts)
    ASSERT_TRUE(cache::StoreMhsCache(
        *b_.client, b_.server.MinerType, "alice", "rig1", "0", "accepts",
        cache::CacheMhsItem{utility::FormatRFC3339(cache::Time::Local(s.Tt)), s.Diff}));
  for (const auto& s : a.Rejects)
    ASSERT_TRUE(cache::StoreMhsCache(
        *b_.client, b_.server.MinerType, "alice", "rig1", "0", "rejects",
        cache::CacheMhsItem{utility::FormatRFC3339(cache::Time::Local(s.Tt)), s.Diff}));
  // Copies alice's entry for the name, miner and index; the identity, start time and shares are
  // replaced.
  coin::MhsObj bob = a;
  bob.MinerId = "b1";
  bob.User = "bob";
  bob.StartDayTime = now;  // not due
  bob.Accepts = {At(now, seconds(10), 4)};
  bob.Rejects = {};
  b_.server.MMhs.Store("bob.rig1_0", bob);
  coin::MhsObj gone = a;  // its miner is not connected
  // No miner was stored under this id, so the lookup fails and the entry is passed over.
  gone.MinerId = "zz";
  gone.User = "zed";
  b_.server.MMhs.Store("zed.rig1_0", gone);

  notify_miners_stats_db(b_.server, *ctx_);

  // Keyed by user, so the checks do not depend on the order in which the entries were walked.
  std::map<std::string, db::MinersStats_db_msg> rows;
  for (auto& r : DrainStats()) rows[r.User] = r;
  ASSERT_EQ(rows.size(), 2u);
  const auto& ra = rows["alice"];
  EXPECT_EQ(ra.Msg, "miners_stats");
  EXPECT_EQ(ra.MinerType, b_.server.MinerType);
  EXPECT_EQ(ra.Miner, "rig1");
  EXPECT_EQ(ra.Index, "0");
  EXPECT_DOUBLE_EQ(ra.Shares5m, 2);
  EXPECT_DOUBLE_EQ(ra.Shares48h, 2);  // the two older than 48 h count nowhere
  EXPECT_DOUBLE_EQ(ra.Rejects5m, 1);
  // One accept and one reject in the window give 1 / (1 + 1); the accept's difficulty of 2 plays
  // no part.
  EXPECT_DOUBLE_EQ(ra.Ratio5m, 0.5);
  EXPECT_DOUBLE_EQ(ra.Mhs5m, 2 * kNexaOne / 300 / 1000000);
  // Copied into the live miner, summed into the pool totals.
  EXPECT_DOUBLE_EQ(alice->Windows[coin::W5M].Accepts, 2);
  EXPECT_DOUBLE_EQ(alice->Windows[coin::W5M].RejectRatio, 0.5);
  // The difficulty sums of alice and bob, 2 + 4; the hashrate below follows from the same 6.
  EXPECT_DOUBLE_EQ(b_.server.Windows[coin::W5M].Accepts, 6);
  EXPECT_DOUBLE_EQ(b_.server.Windows[coin::W5M].Mhs, 6 * kNexaOne / 300 / 1000000);
  EXPECT_DOUBLE_EQ(b_.server.Windows[coin::W5M].RejectRatio, 0.25);  // (0.5 + 0) / 2 entries

  // alice was trimmed: the shares older than 48 h left memory and Redis.
  auto ta = b_.server.MMhs.Load("alice.rig1_0");
  ASSERT_TRUE(ta);
  // The start moves from 53 h to 49 h before now, not up to the present.
  EXPECT_EQ(ta->StartDayTime, a.StartDayTime + hours(4));
  EXPECT_EQ(ta->Accepts.size(), 1u);
  EXPECT_EQ(ta->Rejects.size(), 1u);
  auto la = b_.client->LRange(b_.ListKey("alice", "rig1", "accepts"), 0, -1);
  auto lr = b_.client->LRange(b_.ListKey("alice", "rig1", "rejects"), 0, -1);
  ASSERT_TRUE(la.ok);
  ASSERT_TRUE(lr.ok);
  EXPECT_EQ(la.value.size(), 1u);
  EXPECT_EQ(lr.value.size(), 1u);
  auto start = cache::LoadMhsCache(*b_.client, b_.server.MinerType, "alice", "rig1", "0",
                                   "starttime");
  ASSERT_TRUE(start);
  // Compared in whole seconds, so a fraction lost on the way through Redis does not matter; the
  // value in memory was compared exactly.
  EXPECT_EQ(std::chrono::floor<seconds>(std::get<cache::Time>(*start).instant),
            std::chrono::floor<seconds>(a.StartDayTime + hours(4)));
  // bob was not due; the disconnected entry was neither reported nor
  // trimmed, and its start time not written.
  EXPECT_EQ(b_.server.MMhs.Load("bob.rig1_0")->StartDayTime, now);
  EXPECT_EQ(b_.server.MMhs.Load("zed.rig1_0")->Accepts.size(), 3u);
  EXPECT_FALSE(cache::LoadMhsCache(*b_.client, b_.server.MinerType, "zed", "rig1", "0",
                                   "starttime"));
}

TEST_F(MinersTimerTest, NoConnectedMinerGivesZeroSumsAndNaNRatios) {
  notify_miners_stats_db(b_.server, *ctx_);
  EXPECT_EQ(b_.server.Windows[coin::W48h].Accepts, 0);
  EXPECT_EQ(b_.server.Windows[coin::W5M].Mhs, 0);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(b_.server.Windows[coin::W5M].RejectRatio));
  EXPECT_TRUE(DrainStats().empty());
}

TEST_F(MinersTimerTest, TaskRunsEachPeriodAndEndsOnTheStopNotice) {
  Miner("alice", "a1", "online", seconds(1));
  ::testing::internal::CaptureStderr();
  // A 100 ms period stands in for the server's 300 s; the loop is otherwise the same.
  std::thread task([&] { RunMinersTimer(b_.server, *ctx_, milliseconds(100)); });
  // The row shows that one period ran out and the miners step was run. The 5 s are only an upper
  // limit.
  auto first = ctx_->Miners_ch->ReceiveFor(seconds(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->User, "alice");
  ASSERT_TRUE(b_.server.ExitDbMiners->Send(true));
  // Joining before the captured output is read ensures that the exit line has been written.
  task.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The leading space in the searched text is there because the process line puts something ahead
  // of the message.
  EXPECT_NE(err.find(" [server] Handle_user_timer exited.\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace dbif
