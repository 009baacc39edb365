/*
 * Checks what a restore does to the miner record, to the log and to the hashrate entry. Each test
 * fills the record by hand, calls RestoreMinerFromCache and compares the fields and the lines
 * captured from standard error. The cases are a cache without the miner's keys, a filled cache and
 * a Redis server that has been stopped. The captured lines are compared by position, so the order
 * in which the restore reads its keys is part of what is tested.
 */
#include "internal/server/restore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/stratum/mhs.h"
#include "internal/stratum/mhs_testutil.h"
#include "tests/support/private_redis.h"
#include "tests/support/stderr_capture.h"

namespace server {
namespace {

using Clock = std::chrono::system_clock;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Runs the test in a fixed zone so the time forms can be compared as text.
class ZoneGuard {
 public:
  ZoneGuard() {
    // The value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer getenv returned. The comma keeps both assignments under the if.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    // POSIX offsets count west of Greenwich, so CET-1 means UTC+1. Summer time starts on the last
    // Sunday of March, so on 1 March 12:34:56 UTC prints as 13:34:56 +0100. A full rule needs no
    // zone database.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the changed TZ at once.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from an empty one, so the destructor removes the variable instead of leaving
  // it set to "".
  bool had_ = false;
};

// 2024-03-01T12:34:56.5Z
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1709296496)) + 500ms;

// With no keys stored, an added counter gains 0 and keeps its value (Submits 1 + 0 = 1), while a
// replaced total drops to 0 (Accepts 4 becomes 0).
TEST(Restore, MinerNeverSeenKeepsItsCountsAndLosesAccepts) {
  ZoneGuard zone;
  mhstest::Bench b;
  auto m = b.Miner("user1", "rig1", "id1", "online");
  // As the row leaves a first share of difficulty 4 that was a block
  // candidate.
  m->Accepts = 4;
  m->Submits = 1;
  m->Reward = 3;
  m->Fee = 0.5;
  m->StartSubmitTime = kT0;
  testenv::StderrCapture cap;
  RestoreMinerFromCache(*m);
  Lines lines = cap.Take();

  EXPECT_EQ(m->Accepts, 0);
  EXPECT_EQ(m->Reward, 0);
  EXPECT_EQ(m->Fee, 0);
  EXPECT_EQ(m->Submits, 1);
  EXPECT_EQ(m->StartSubmitTime, kT0);
  // One cache line per missing key, in table order, then the summary.
  ASSERT_EQ(lines.size(), 14u);
  // Nine counters come first, then the three totals, then the time; the loop below relies on this
  // order.
  const char* keys[] = {"submits",  "blocks",     "rejects",    "retry",  "staleds",
                        "lowdiffs", "duplicates", "formats",    "others", "accepts",
                        "rewards",  "fee",        "startsubmit"};
  for (size_t i = 0; i < 13; ++i)
    EXPECT_NE(lines[i].find("Error retrieving data from Redis: " +
                            b.PoolKey("user1", "rig1", keys[i]) + ", redis: nil"),
              std::string::npos)
        << lines[i];
  // No hashrate entry was made for this miner, so its three counts are 0 and no read of them adds
  // a line: 13 keys and the summary make 14.
  EXPECT_EQ(lines[13],
            "from redis user1.rig1 Submits 1 Blocks 0 Rejects 0 Retry 0 ErrStaleds 0 "
            "ErrLowDiffs 0 ErrDuplicates 0 ErrFormats 0 ErrOthers 0 Accepts 0 Reward 0 Fee 0 "
            "StartSubmitTime 2024-03-01 13:34:56.5 +0100 CET mhs cnt 0 0 0");
}

TEST(Restore, AddsCountersReplacesTotalsAndCountsTheMirroredShares) {
  ZoneGuard zone;
  mhstest::Bench b;
  auto set = [&](const std::string& name, const std::string& v) {
    b.raw->Do({"SET", b.PoolKey("u", "r", name), v});
  };
  set("submits", "5");
  set("blocks", "2");
  set("rejects", "7");
  set("retry", "3");
  set("staleds", "11");
  set("lowdiffs", "12");
  set("duplicates", "13");
  set("formats", "14");
  set("others", "15");
  set("accepts", "12.5");
  set("rewards", "1000000");
  set("fee", "0.00005");
  set("startsubmit", "2024-03-01T13:34:56+01:00");
  // Only the number of list elements matters to the summary, so the three can be identical.
  for (int i = 0; i < 3; ++i)
    b.raw->Do({"RPUSH", b.ListKey("u", "r", "accepts"),
               "{\"Tt\":\"2024-03-01T13:34:56+01:00\",\"diff\":1}"});
  b.raw->Do({"RPUSH", b.ListKey("u", "r", "rejects"),
             "{\"Tt\":\"2024-03-01T13:34:56+01:00\",\"diff\":1}"});
  b.raw->Do({"SET", b.ListKey("u", "r", "starttime"), "2024-03-01T13:34:56+01:00"});

  auto m = b.Miner("u", "r", "id1", "online");
  // Creates the entry "u.r_0" that the two updates below add their shares to.
  stratum::InitMinerMhs(*m, "u", "r", "0", "id1", "online");
  stratum::UpdateMhs(*m, true, 4);
  stratum::UpdateMhs(*m, true, 8);
  // A copy, not a reference, so that the comparison at the end would show a change made to the
  // entry itself.
  const coin::MhsObj before = *b.server.MMhs.Load("u.r_0");
  // The Redis list now holds 5 accepted shares: 3 set above, 2 mirrored.

  m->Submits = 1;  // the first share was a block candidate
  m->Blocks = 1;
  m->Rejects = 0.5;
  m->Retry = 1;
  // Five different values, so that two error counters swapped in the restore would give wrong
  // sums: 11 + 1 = 12, 12 + 2 = 14, up to 15 + 5 = 20.
  m->Errors = {1, 2, 3, 4, 5};  // staleds, low diffs, duplicates, formats, others
  m->Accepts = 4;
  m->Reward = 9;
  m->Fee = 9;
  testenv::StderrCapture cap;
  RestoreMinerFromCache(*m);
  // Counters are sums, as in Submits 5 + 1 = 6 and Rejects 7 + 0.5 = 7.5. Accepts, Reward and Fee
  // show the cached values alone. The last three numbers are one start time, five accepted shares
  // and one rejected.
  EXPECT_EQ(cap.Take(),
            (Lines{"from redis u.r Submits 6 Blocks 3 Rejects 7.5 Retry 4 ErrStaleds 12 "
                   "ErrLowDiffs 14 ErrDuplicates 16 ErrFormats 18 ErrOthers 20 Accepts 12.5 "
                   "Reward 1e+06 Fee 5e-05 StartSubmitTime 2024-03-01 13:34:56 +0100 CET "
                   "mhs cnt 1 5 1"}));
  EXPECT_EQ(m->Submits, 6);
  EXPECT_EQ(m->Blocks, 3);
  EXPECT_EQ(m->Rejects, 7.5);
  EXPECT_EQ(m->Retry, 4);
  EXPECT_EQ(m->Errors.ErrStaleds, 12);
  EXPECT_EQ(m->Errors.ErrOthers, 20);
  EXPECT_EQ(m->Accepts, 12.5);
  EXPECT_EQ(m->Reward, 1e6);
  EXPECT_EQ(m->Fee, 0.00005);
  // 13:34:56+01:00 in the cache is 12:34:56 UTC, the same second as kT0 without its half second.
  EXPECT_EQ(m->StartSubmitTime, Clock::time_point(std::chrono::seconds(1709296496)));

  // The hashrate entry is only read.
  const coin::MhsObj after = *b.server.MMhs.Load("u.r_0");
  ASSERT_EQ(after.Accepts.size(), before.Accepts.size());
  for (size_t i = 0; i < after.Accepts.size(); ++i) {
    EXPECT_EQ(after.Accepts[i].Tt, before.Accepts[i].Tt);
    EXPECT_EQ(after.Accepts[i].Diff, before.Accepts[i].Diff);
  }
  // Redis holds one rejected share, yet the entry's own list stays empty: the lists are counted,
  // not loaded.
  EXPECT_TRUE(after.Rejects.empty());
  EXPECT_EQ(after.StartDayTime, before.StartDayTime);

  // A second restore on the same connection adds the integer counters again.
  cap.Take();
  // The counters already contain the cached values, so Submits becomes 6 + 5 = 11 and Rejects 7.5
  // + 7 = 14.5. Accepts is replaced and stays 12.5. A caller must therefore restore only once per
  // record.
  RestoreMinerFromCache(*m);
  EXPECT_EQ(m->Submits, 11);
  EXPECT_EQ(m->Rejects, 14.5);
  EXPECT_EQ(m->Accepts, 12.5);
}

TEST(Restore, RedisDownCountsZeroAndLeavesTheEntry) {
  // A server of its own, since the test stops it halfway.
  testenv::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  mhstest::Bench b(redis.addr(), 200ms);
  auto m = b.Miner("u", "r", "id1", "online");
  // The entry has to be made while Redis still runs. The capture starts only later, so lines
  // written by this setup are not counted.
  stratum::InitMinerMhs(*m, "u", "r", "0", "id1", "online");
  stratum::UpdateMhs(*m, true, 4);
  redis.Stop();

  m->Submits = 2;
  m->Accepts = 4;
  m->Reward = 1;
  m->StartSubmitTime = kT0;
  testenv::StderrCapture cap;
  RestoreMinerFromCache(*m);
  Lines lines = cap.Take();
  // Every read fails with its own line; the summary comes last.
  ASSERT_EQ(lines.size(), 17u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // error text after the comma depends on how the connection failed and is left open.
  EXPECT_EQ(lines[0].rfind("[LoadIntCache]Error retrieving data from Redis: " +
                               b.PoolKey("u", "r", "submits") + ", ",
                           0),
            0u)
      << lines[0];
  // Index 9 is "accepts", the first key read as a float after the nine integers.
  EXPECT_EQ(lines[9].rfind("[LoadFloatCache]Error retrieving data from Redis: ", 0), 0u)
      << lines[9];
  EXPECT_EQ(lines[12].rfind("[LoadTimeCache]Error retrieving data from Redis: ", 0), 0u)
      << lines[12];
  // The hashrate entry exists here, so three more reads follow the 13 keys: its start time and its
  // two share lists. With the summary that makes 17 lines.
  EXPECT_EQ(lines[13].rfind("[LoadTimeCache]Error retrieving data from Redis: " +
                                b.ListKey("u", "r", "starttime"),
                            0),
            0u)
      << lines[13];
  EXPECT_EQ(lines[14].rfind("[LoadMhsCache]Error getting list values: ", 0), 0u) << lines[14];
  EXPECT_EQ(lines[15].rfind("[LoadMhsCache]Error getting list values: ", 0), 0u) << lines[15];
  // No zone is fixed in this test, so the summary is checked in pieces that leave out the start
  // time.
  EXPECT_EQ(lines[16].rfind("from redis u.r Submits 2 ", 0), 0u) << lines[16];
  EXPECT_NE(lines[16].find(" Accepts 0 Reward 0 Fee 0 "), std::string::npos) << lines[16];
  EXPECT_NE(lines[16].find(" mhs cnt 0 0 0"), std::string::npos) << lines[16];
  EXPECT_EQ(m->Submits, 2);
  EXPECT_EQ(m->Accepts, 0);
  EXPECT_EQ(m->StartSubmitTime, kT0);
  // The share counted before the stop is still in the entry, although the summary reports 0 for
  // the unreadable list.
  EXPECT_EQ(b.server.MMhs.Load("u.r_0")->Accepts.size(), 1u);
}

}  // namespace
}  // namespace server
