/*
 * Drives HandleJobMsg and SetDifficulty with miners on a test wire and compares the exact bytes
 * they receive, then looks into the job records left behind. The fixture supplies the server and
 * the logger that the back-end needs. Job builds the bus text and Line the notify expected from
 * it, so each test states just an id, a height and a share target. The last tests compare the
 * cached line and target paths with the direct encoding.
 */
#include "internal/server/alph/notify.h"

#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/alph/alph.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/coin/wire_miner_testutil.h"

namespace alph {
namespace {

using coin::testutil::WireMiner;

// Long enough that copying it per miner would matter; the address checks below show that it is
// shared.
const std::string kTxs(4096, 'c');
// Share target of difficulty 1: 2^226 - 1.
const std::string kTarget1 = "3" + std::string(56, 'f');
// Share target of difficulty 2: (2^226 - 1) * 1024 / 2048.
const std::string kTarget2 = "1" + std::string(56, 'f');

// The network target 00ff differs from both share targets, so a mix-up of the two shows in the
// line.
std::string Job(const std::string& id, uint32_t height) {
  return R"({"jobId":")" + id + R"(","fromGroup":0,"toGroup":1,"headerBlob":"hh00",)"
         R"("txsBlob":")" + kTxs + R"(","height":)" + std::to_string(height) +
         R"(,"targetBlob":"00ff","extranonce2_size":4})";
}

// The line reports extranonce2_size 0 although the job carries 4, because the notify leaves out
// the fields it does not need.
std::string Line(const std::string& id, uint32_t height, const std::string& target) {
  return R"({"id":null,"method":"mining.notify","params":[{"jobId":")" + id +
         R"(","fromGroup":0,"toGroup":1,"headerBlob":"hh00","txsBlob":")" + kTxs +
         R"(","height":)" + std::to_string(height) + R"(,"targetBlob":")" + target +
         R"(","diff":0,"nonce":"","extranonce1":"","extranonce2_size":0}]})" + "\n";
}

class AlphNotifyTest : public ::testing::Test {
 protected:
  // The code under test logs through the global logg, so it must be set before any job is handled.
  void SetUp() override {
    server.Logg = coin::testutil::QuietLogger();
    logg = server.Logg;
  }
  coin::ServerContext server;
  coin::FanOutList fanout;  // the job intake's list
};

// Two miners at difficulties 1 and 2 receive lines that differ in the share target alone, while
// their records point to one job.
TEST_F(AlphNotifyTest, NotifyCarriesTheShareTargetAndSharesTheBlobs) {
  WireMiner w(server, "w");
  WireMiner two(server, "two");
  two.miner->Diff.Difficulty = 2;
  w.miner->JobState.Job.Extranonce1 = "0100000000000000";
  HandleJobMsg(server, Job("j1", 40), fanout);
  EXPECT_EQ(w.Read(), Line("j1", 40, kTarget1));
  EXPECT_EQ(two.Read(), Line("j1", 40, kTarget2));
  EXPECT_EQ(server.JobState.NetTarget, "00ff");
  EXPECT_EQ(server.NetHight.load(), 40u);
  EXPECT_EQ(w.miner->JobState.Job.Job_id, "j1");
  EXPECT_EQ(w.miner->JobState.Job.Extranonce2_size, 4u);
  // The bus job has no extranonce1, so this value can only be the miner's own, kept when the job
  // was copied in.
  EXPECT_EQ(w.miner->JobState.AlphJob().Extranonce1, "0100000000000000");
  EXPECT_EQ(w.miner->JobState.JobId, 1u);
  EXPECT_EQ(w.miner->JobState.CurHeight, 40u);

  auto job = coin::LoadJob<msg::AlphStratumJob>(w.miner->Jobs, "j1");
  ASSERT_TRUE(job);
  const auto& a = (*job);
  // The miner was sent the share target, yet its record holds 00ff, which the share check needs to
  // recognise a block.
  EXPECT_EQ(a.TargetBlob, "00ff");  // the network target is kept
  EXPECT_EQ(a.JobDifficulty, 1);
  // Equal addresses prove shared storage; comparing the contents would pass for copies as well.
  EXPECT_EQ(&a.TxsBlob.str(), &server.JobState.AlphJob.TxsBlob.str());
  EXPECT_EQ(&a.HeaderBlob.str(), &server.JobState.AlphJob.HeaderBlob.str());
  // One job record for both miners, the one the intake made.
  for (WireMiner* m : {&w, &two}) {
    std::optional<coin::JobRecord> rec = m->miner->Jobs.Load("j1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(std::get<coin::NotifiedJob<msg::AlphStratumJob>>(*rec).Received.get(),
              server.JobState.AlphShared.get());
  }

  // The job's texts are shared across miners, the miner's extranonce1
  // across its jobs; a changed extranonce1 is taken up.
  HandleJobMsg(server, Job("j2", 41), fanout);
  const auto a2 = (*coin::LoadJob<msg::AlphStratumJob>(w.miner->Jobs, "j2"));
  const auto b2 = (*coin::LoadJob<msg::AlphStratumJob>(two.miner->Jobs, "j2"));
  EXPECT_EQ(&a2.TargetBlob.str(), &server.JobState.AlphJob.TargetBlob.str());
  EXPECT_EQ(&b2.TargetBlob.str(), &server.JobState.AlphJob.TargetBlob.str());
  EXPECT_EQ(&a2.JobId.str(), &b2.JobId.str());
  // The first job's extranonce1 text is reused for the second job while its value is unchanged.
  EXPECT_EQ(&a2.Extranonce1.str(), &a.Extranonce1.str());
  w.miner->JobState.Job.Extranonce1 = "0200000000000000";
  HandleJobMsg(server, Job("j3", 42), fanout);
  EXPECT_EQ((*coin::LoadJob<msg::AlphStratumJob>(w.miner->Jobs, "j3")).Extranonce1,
            "0200000000000000");
}

// The same id arrives twice with different heights, and the difficulty changes in between.
TEST_F(AlphNotifyTest, RepeatedJobIdIsNotifiedAgainButKeepsTheFirstCopy) {
  WireMiner w(server, "w");
  HandleJobMsg(server, Job("same", 1), fanout);
  // Going from 1 to 2 is a large enough change to be applied, unlike the 1.05 in the next test.
  w.miner->Diff.DifficultyNext = 2;  // applied at the next notify
  HandleJobMsg(server, Job("same", 2), fanout);
  // The difficulty line comes between the two notifies, so the miner knows the new difficulty
  // before the job that uses it.
  EXPECT_EQ(w.Read(), Line("same", 1, kTarget1) +
                          "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[2]}\n" +
                          Line("same", 2, kTarget2));
  auto job = coin::LoadJob<msg::AlphStratumJob>(w.miner->Jobs, "same");
  ASSERT_TRUE(job);
  // The second notify went out at difficulty 2 and height 2, but the record still has 1 and 1 from
  // the first.
  EXPECT_EQ((*job).JobDifficulty, 1);
  EXPECT_EQ((*job).Height, 1u);
  EXPECT_EQ(w.miner->Jobs.Size(), 1u);
  utility::MutexLock lk(&w.miner->LockForJobs);
  // The list grows with each notify, whereas the map holds one entry per job id.
  EXPECT_EQ(w.miner->JobList.size(), 2u);
}

// A step from 1 to 1.05 is five percent: no difficulty line is sent, and the pending value returns
// to -1, meaning none.
TEST_F(AlphNotifyTest, PendingDifficultyWithinTenPercentIsDropped) {
  WireMiner w(server, "w");
  w.miner->Diff.DifficultyNext = 1.05;
  HandleJobMsg(server, Job("j", 1), fanout);
  EXPECT_EQ(w.Read(), Line("j", 1, kTarget1));
  EXPECT_EQ(w.miner->Diff.DifficultyNext, -1);
  EXPECT_EQ(w.miner->Diff.Difficulty, 1);
}

// The job is still copied into the miner, ready for a notify after authorization, but nothing is
// recorded as sent.
TEST_F(AlphNotifyTest, UnauthorizedMinerGetsTheJobButNoLine) {
  WireMiner w(server, "w");
  w.miner->Status = "connected";
  HandleJobMsg(server, Job("j", 3), fanout);
  EXPECT_EQ(w.Read(), "");
  EXPECT_EQ(w.miner->JobState.AlphJob().JobId, "j");
  EXPECT_EQ(w.miner->Jobs.Size(), 0u);
}

TEST_F(AlphNotifyTest, UndecodableJobChangesNothing) {
  WireMiner w(server, "w");
  HandleJobMsg(server, Job("j", 3), fanout);
  // Empties the wire, so that the last read shows only what the bad job caused.
  w.Read();
  // The id is a number where the decoder wants a string.
  HandleJobMsg(server, R"({"jobId":5})", fanout);
  EXPECT_EQ(server.JobState.AlphJob.JobId, "j");
  EXPECT_EQ(w.Read(), "");
}

TEST_F(AlphNotifyTest, SetDifficultySendsExtranonceThenDifficulty) {
  WireMiner w(server, "w");
  w.miner->Diff.Difficulty = 0.0000005;
  SetDifficulty(*w.miner);
  std::string got = w.Read();
  const std::string head = R"({"id":null,"method":"mining.set_extranonce","params":[")";
  const std::string tail = "\"]}\n{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[5e-7]}\n";
  // The four extranonce digits are not known in advance, so only their count and form are checked,
  // and the text around them exactly.
  ASSERT_EQ(got.size(), head.size() + 4 + tail.size()) << got;
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(head.size() + 4), tail);
  for (char c : got.substr(head.size(), 4)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << got;
}

TEST(AlphNotifyLine, NonFiniteDifficultyCannotBeEncoded) {
  msg::AlphStratumJob p = NotifyParams(msg::AlphStratumJob{}, "ff");
  std::string line;
  // Encoding succeeds first, which leaves the infinite difficulty as the sole cause of the failure
  // below.
  ASSERT_TRUE(EncodeLine(Notify_msg_alph{.Params = &p}, line));
  p.JobDifficulty = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeLine(Notify_msg_alph{.Params = &p}, line));
}

}  // namespace
}  // namespace alph

namespace alph {
namespace {

// The line made from the job's shared parts and the kept share target is
// the one EncodeLine writes, for texts that need escaping too, and stays
// right when jobs and difficulties alternate.
TEST(AlphNotifyLine, SharedPartsGiveTheEncodedBytes) {
  // The third case puts quotes, a backslash and control characters into the texts, uses the target
  // key itself as the header, and takes the largest uint32_t as height.
  struct Case {
    const char* id;
    const char* header;
    const char* txs;
    uint32_t height, from, to;
  } cases[] = {
      {"j1", "0a0b0c", "ffee", 7, 0, 1},
      {"", "", "", 0, 0, 0},
      {"q\"\\", "\"targetBlob\":\"", "x\n\x02", 4294967295u, 3, 2},
  };
  // The second round brings each job back after the others have passed through the cache.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      msg::AlphStratumJob job;
      job.JobId = c.id;
      job.HeaderBlob = c.header;
      job.TxsBlob = c.txs;
      job.Height = c.height;
      job.FromGroup = c.from;
      job.ToGroup = c.to;
      // The first difficulty builds the job's parts and the others reuse them; 1.0 returns at the
      // end, after other targets have replaced it.
      for (double d : {1.0, 0.5, 1e-12, 1.0}) {
        utility::Checked<std::string> want_target = utility::AlphDiffToTarget2(d);
        utility::Checked<std::string> got_target = *ShareTargetOf(d);
        ASSERT_TRUE(want_target.ok() && got_target.ok());
        EXPECT_EQ(got_target.value, want_target.value);
        msg::AlphStratumJob p = NotifyParams(job, want_target.value);
        std::string want, got;
        ASSERT_TRUE(EncodeLine(Notify_msg_alph{.Params = &p}, want));
        ASSERT_TRUE(NotifyLine(job, got_target.value, got));
        EXPECT_EQ(got, want) << c.id << " diff " << d;
      }
    }
  }
  // Neither zero nor NaN has a share target, and the error is handed out through the same shared
  // pointer.
  EXPECT_FALSE(ShareTargetOf(0)->ok());
  EXPECT_FALSE(ShareTargetOf(std::numeric_limits<double>::quiet_NaN())->ok());
}

}  // namespace
}  // namespace alph
