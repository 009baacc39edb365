/*
 * Checks the share bookkeeping from a single thread: creating an entry, appending with the Redis
 * mirror, takeover by a second connection, and trimming by age. The share tests run on a Bench
 * with a Redis client and compare the entry loaded from MMhs with the raw Redis lists. The trim
 * tests store hand-built entries in a bare context and pass TrimMhs a chosen now, so the age
 * limits are hit exactly without waiting.
 */
#include "internal/stratum/mhs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/stratum/mhs_testutil.h"
#include "internal/utility/zonedtime.h"

namespace stratum {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The text a Redis list element must equal exactly. diff is passed as text so that the printed
// form of the number is checked too: 1e21 has to appear as 1e+21.
std::string Element(const coin::MhsItem& it, const std::string& diff) {
  return "{\"Tt\":\"" + utility::FormatRFC3339(utility::ZonedTime::Local(it.Tt)) +
         "\",\"diff\":" + diff + "}";
}

TEST(Mhs, FirstShareCreatesEntryAndMirrorsEachShareInRedis) {
  mhstest::Bench b;
  // Bench leaves MinerIndex at its default, and UpdateMhs builds its key from that field, so the
  // default must print as "0" to reach the entry created below.
  auto m = b.Miner("user1", "rig1", "id1", "online");
  const auto before = Clock::now();
  InitMinerMhs(*m, "user1", "rig1", "0", "id1", "online");
  const auto after = Clock::now();

  auto e = b.server.MMhs.Load("user1.rig1_0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->MinerId, "id1");
  EXPECT_EQ(e->Name, b.server.MinerType);
  EXPECT_EQ(e->User, "user1");
  EXPECT_EQ(e->Miner, "rig1");
  EXPECT_EQ(e->Index, "0");
  EXPECT_EQ(e->Status, "online");
  EXPECT_TRUE(e->Accepts.empty() && e->Rejects.empty());
  EXPECT_TRUE(e->StartDayTime >= before && e->StartDayTime <= after);

  UpdateMhs(*m, true, 4);
  UpdateMhs(*m, true, 0.5);
  UpdateMhs(*m, false, 1e21);
  e = b.server.MMhs.Load("user1.rig1_0");
  ASSERT_EQ(e->Accepts.size(), 2u);
  ASSERT_EQ(e->Rejects.size(), 1u);
  EXPECT_EQ(e->Accepts[0].Diff, 4);
  EXPECT_EQ(e->Accepts[1].Diff, 0.5);
  EXPECT_EQ(e->Rejects[0].Diff, 1e21);
  EXPECT_TRUE(e->Accepts[0].Tt >= after && e->Accepts[0].Tt <= e->Accepts[1].Tt);

  // The Redis lists hold the same shares, oldest first, with the entry's
  // own times, and expire a week after the last push.
  EXPECT_EQ(b.raw->List(b.ListKey("user1", "rig1", "accepts")),
            (std::vector<std::string>{Element(e->Accepts[0], "4"), Element(e->Accepts[1], "0.5")}));
  EXPECT_EQ(b.raw->List(b.ListKey("user1", "rig1", "rejects")),
            (std::vector<std::string>{Element(e->Rejects[0], "1e+21")}));
  for (const char* list : {"accepts", "rejects"}) {
    // 604800 s is seven days; the two seconds of slack cover the time between push and query.
    const int64_t ttl = b.raw->Ttl(b.ListKey("user1", "rig1", list));
    EXPECT_TRUE(ttl <= 604800 && ttl >= 604798) << list << " " << ttl;
  }
}

TEST(Mhs, NewConnectionKeepsTheEntryAndTakesItOver) {
  mhstest::Bench b;
  auto first = b.Miner("u", "r", "id1", "online");
  InitMinerMhs(*first, "u", "r", "0", "id1", "online");
  UpdateMhs(*first, true, 2);

  // Changing the record alone leaves the entry as it was; UpdateMhsStatus copies the value over
  // and adds no share.
  first->Status = "offline";
  UpdateMhsStatus(*first);
  auto e = b.server.MMhs.Load("u.r_0");
  EXPECT_EQ(e->Status, "offline");
  EXPECT_EQ(e->MinerId, "id1");
  ASSERT_EQ(e->Accepts.size(), 1u);

  // A second connection of the same user and miner finds the entry: the
  // creation leaves it alone, its next share appends and takes it over.
  auto second = b.Miner("u", "r", "id2", "online");
  InitMinerMhs(*second, "u", "r", "0", "id2", "online");
  e = b.server.MMhs.Load("u.r_0");
  EXPECT_EQ(e->MinerId, "id1");
  EXPECT_EQ(e->Status, "offline");
  UpdateMhs(*second, true, 3);
  e = b.server.MMhs.Load("u.r_0");
  EXPECT_EQ(e->MinerId, "id2");
  EXPECT_EQ(e->Status, "online");
  ASSERT_EQ(e->Accepts.size(), 2u);
  EXPECT_EQ(e->Accepts[0].Diff, 2);
  EXPECT_EQ(e->Accepts[1].Diff, 3);
  EXPECT_EQ(b.raw->List(b.ListKey("u", "r", "accepts")).size(), 2u);
  EXPECT_EQ(b.server.MMhs.Size(), 1u);
}

TEST(Mhs, MissingEntryChangesNothingAndWritesNothing) {
  mhstest::Bench b;
  auto m = b.Miner("u", "r", "id1", "online");
  // No entry was created, so UpdateMhs returns before it queues a Redis push.
  UpdateMhs(*m, true, 1);
  UpdateMhs(*m, false, 1);
  UpdateMhsStatus(*m);
  EXPECT_EQ(b.server.MMhs.Size(), 0u);
  EXPECT_FALSE(b.raw->Exists(b.ListKey("u", "r", "accepts")));
  EXPECT_FALSE(b.raw->Exists(b.ListKey("u", "r", "rejects")));

  // Another miner's entry is no entry of this one.
  InitMinerMhs(*m, "u", "r2", "0", "id1", "online");
  // m still has Miner "r", so this looks up u.r_0 while the only entry is u.r2_0.
  UpdateMhs(*m, true, 1);
  EXPECT_TRUE(b.server.MMhs.Load("u.r2_0")->Accepts.empty());
}

// Difficulties count on from 1 through both lists: two accepts get 1 and 2, the first reject 3.
coin::MhsObj Entry(Clock::time_point start, std::vector<Clock::time_point> accepts,
                   std::vector<Clock::time_point> rejects) {
  coin::MhsObj e;
  e.User = "u";
  e.Miner = "r";
  e.Index = "0";
  e.StartDayTime = start;
  double d = 1;
  for (auto t : accepts) e.Accepts.push_back({t, d++});
  for (auto t : rejects) e.Rejects.push_back({t, d++});
  return e;
}

TEST(Mhs, TrimDropsOnlyLeadingSharesOlderThan48HoursOnce52HoursHavePassed) {
  const Clock::time_point now = Clock::now();
  const auto old = now - 172800s - 1ms;  // above 48 h
  const auto edge = now - 172800s;       // exactly 48 h: kept
  // In the first case the entry is 1 ms short of 52 h, so even its old shares stay. In the third,
  // the accepts old, now, old lose one share: dropping stops at the young one, and the old share
  // behind it stays.
  struct Case {
    const char* name;
    std::chrono::nanoseconds start_age;
    std::vector<Clock::time_point> accepts, rejects;
    bool trimmed;
    size_t dropped_accepts, dropped_rejects;
  } cases[] = {
      {"not due yet", 187200s - 1ms, {old, old}, {old}, false, 0, 0},
      {"due at 52 h exactly", 187200s, {old, old, edge, now}, {old, now}, true, 2, 1},
      {"stops at the first young share", 200000s, {old, now, old}, {now, old}, true, 1, 0},
      {"all old", 187200s, {old, old, old}, {old}, true, 3, 1},
      {"empty lists", 187200s, {}, {}, true, 0, 0},
  };
  for (const auto& c : cases) {
    // TrimMhs touches no Redis, so a context without a client is enough.
    coin::ServerContext server;
    const auto start = now - c.start_age;
    server.MMhs.Store("u.r_0", Entry(start, c.accepts, c.rejects));
    MhsTrimResult r = TrimMhs(server, "u.r_0", now);
    EXPECT_TRUE(r.found) << c.name;
    EXPECT_EQ(r.trimmed, c.trimmed) << c.name;
    EXPECT_EQ(r.accepts, c.dropped_accepts) << c.name;
    EXPECT_EQ(r.rejects, c.dropped_rejects) << c.name;
    auto e = server.MMhs.Load("u.r_0");
    // The start moves on from its own value, not to now: an age of 200000 s becomes 185600 s,
    // below the 187200 s limit again.
    const auto want_start = c.trimmed ? start + 14400s : start;
    EXPECT_EQ(e->StartDayTime, want_start) << c.name;
    EXPECT_EQ(r.start_day_time, want_start) << c.name;
    // What is left is the tail of each list, in order.
    ASSERT_EQ(e->Accepts.size(), c.accepts.size() - c.dropped_accepts) << c.name;
    ASSERT_EQ(e->Rejects.size(), c.rejects.size() - c.dropped_rejects) << c.name;
    for (size_t i = 0; i < e->Accepts.size(); ++i)
      EXPECT_EQ(e->Accepts[i].Tt, c.accepts[i + c.dropped_accepts]) << c.name;
    for (size_t i = 0; i < e->Rejects.size(); ++i)
      EXPECT_EQ(e->Rejects[i].Tt, c.rejects[i + c.dropped_rejects]) << c.name;
  }
}

TEST(Mhs, TrimComesAgainFourHoursLaterAndSkipsMissingEntries) {
  coin::ServerContext server;
  const Clock::time_point now = Clock::now();
  server.MMhs.Store("u.r_0", Entry(now - 187200s, {}, {}));
  // This trim leaves the start 172800 s before now. After 14399 s more its age is 187199 s, not
  // yet due; after 14400 s it is 187200 s and the second trim runs.
  EXPECT_TRUE(TrimMhs(server, "u.r_0", now).trimmed);
  EXPECT_FALSE(TrimMhs(server, "u.r_0", now + 14400s - 1s).trimmed);
  EXPECT_TRUE(TrimMhs(server, "u.r_0", now + 14400s).trimmed);
  EXPECT_EQ(server.MMhs.Load("u.r_0")->StartDayTime, now - 187200s + 28800s);

  // For a missing key the callback never runs, so trimmed keeps its default, and the lookup must
  // not create an entry.
  MhsTrimResult r = TrimMhs(server, "x.y_0", now);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.trimmed);
  EXPECT_FALSE(server.MMhs.Contains("x.y_0"));
}

}  // namespace
}  // namespace stratum
