/*
 * Runs VarAdjustDifficulty on miners built by TestServer and checks what one step leaves behind:
 * the proposal, the share band, the counters, the server log and the difficulty log. Each test
 * writes the miner's state directly, makes the call with a fixed clock reading and compares the
 * fields. A helper holds the conditions that follow a completed step, while the unknown-adjust
 * test checks that none of that state moved.
 */
#include "internal/server/coin/vardiff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/difflog.h"
#include "internal/server/coin/difflog_testutil.h"
#include "internal/server/coin/vardiff_testutil.h"

namespace coin {
namespace {

using vardifftest::At;
using vardifftest::T0;
using vardifftest::TestServer;

// A completed step writes a row to the difficulty log, so Init_diff_db runs before each test,
// after the base fixture's own set-up.
class VarAdjustTest : public difflogtest::DiffLogFixture {
 protected:
  void SetUp() override {
    DiffLogFixture::SetUp();
    Init_diff_db();
  }
};

// The band after a step must belong to the proposal, and the counters of
// the next period must start from zero.
void ExpectFreshPeriod(const MinerObj& m) {
  const VarDiffOptions& o = m.Diff.VarDiffOpt;
  // Doubles are compared without a tolerance, so keep the order of operations: a regrouped product
  // such as AdjustTime * difficulty / AdjustInterval may differ in the last bit.
  EXPECT_EQ(o.TargetShares, o.AdjustTime / o.AdjustInterval * m.Diff.DifficultyNext);
  EXPECT_EQ(o.MinShares, (1 - o.VariancePercent) * o.TargetShares);
  EXPECT_EQ(o.MaxShares, (1 + o.VariancePercent) * o.TargetShares);
  EXPECT_EQ(o.SubmitShares, 0);
  EXPECT_EQ(o.Uptimes, 0);
  EXPECT_EQ(o.Downtimes, 0);
}

TEST_F(VarAdjustTest, RaiseAndLowerByLevel) {
  struct Case {
    int64_t level;
    double diff;
    int64_t adjust;
    double want;
  };
  // Results are rounded to three decimals: 333.3333 / 2 = 166.66665 gives 166.667, and 1.0001 / 4
  // = 0.250025 gives 0.25.
  const std::vector<Case> cases = {
      {1, 1000, kVarDiffRaise, 2000},
      {1, 1000, kVarDiffLower, 500},
      {2, 1000, kVarDiffRaise, 4000},
      {2, 3, kVarDiffLower, 0.75},
      {2, 3, kVarDiffRaise, 12},
      {1, 0.003, kVarDiffLower, 0.002},  // 0.0015: half away from zero
      {1, 333.3333, kVarDiffLower, 166.667},
      {1, 1.00049, kVarDiffRaise, 2.001},
      {2, 1.0001, kVarDiffLower, 0.25},
      {0, 1000.0004, kVarDiffRaise, 1000.0004},  // other levels: unchanged, unrounded
      {3, 1000.0004, kVarDiffLower, 1000.0004},
  };
  TestServer srv;
  for (const Case& c : cases) {
    auto m = srv.NewMiner(c.diff);
    m->Diff.VarDiffOpt.Level = c.level;
    // Non-zero values make the reset visible; the raise and lower results depend on Level and
    // Difficulty, not on these counters.
    m->Diff.VarDiffOpt.SubmitShares = 77;
    m->Diff.VarDiffOpt.Uptimes = 6;
    m->Diff.VarDiffOpt.Downtimes = 3;
    VarAdjustDifficulty(*m, c.adjust, At(1));
    EXPECT_EQ(m->Diff.DifficultyNext, c.want)
        << "level " << c.level << " diff " << c.diff << " adjust " << c.adjust;
    EXPECT_EQ(m->Diff.Difficulty, c.diff);
    ExpectFreshPeriod(*m);
  }
}

TEST_F(VarAdjustTest, ShareCountAgainstBand) {
  // AdjustTime 300, AdjustInterval 10, 30 %, difficulty 100: target 3000,
  // band [2100, 3900].
  struct Case {
    double shares;
    double pending;
    double silence;
    double want_next;
    double want_silence;
  };
  // The scale starts from Difficulty, not from the pending value: 4000 / 3000 * 100 = 133.333
  // although 150 was pending. Both band limits count as inside. A sum of zero or less is silence:
  // the count goes up first, so a count of 1 becomes 2 and 100 / 2^2 = 25.
  const std::vector<Case> cases = {
      {6000, -1, 2, 200, 0},
      {1500, -1, 0, 50, 0},
      {3000, -1, 3, 100, 0},  // inside: no change, which the notify discards
      {3000, 150, 0, 150, 0},  // inside: a pending proposal stays
      {2100, -1, 0, 100, 0},
      {3900, -1, 0, 100, 0},
      {2099.99, -1, 0, 70, 0},  // 69.99967 rounded
      {3900.01, -1, 0, 130, 0},
      {4000, 150, 0, 133.333, 0},  // outside: replaces a pending proposal
      {0, -1, 0, 50, 1},
      {0, 150, 1, 25, 2},
      {-5, -1, 0, 50, 1},
  };
  TestServer srv;
  for (const Case& c : cases) {
    auto m = srv.NewMiner(100);
    // The share sums in the table only mean something against this exact band, so a mismatch ends
    // the test.
    ASSERT_EQ(m->Diff.VarDiffOpt.TargetShares, 3000);
    ASSERT_EQ(m->Diff.VarDiffOpt.MinShares, 2100);
    ASSERT_EQ(m->Diff.VarDiffOpt.MaxShares, 3900);
    m->Diff.VarDiffOpt.SubmitShares = c.shares;
    m->Diff.VarDiffOpt.SilenceCount = c.silence;
    // -1 stands for no pending proposal; an in-band step then proposes Difficulty itself.
    m->Diff.DifficultyNext = c.pending;
    VarAdjustDifficulty(*m, kVarDiffShareCount, At(1));
    EXPECT_EQ(m->Diff.DifficultyNext, c.want_next) << "shares " << c.shares;
    EXPECT_EQ(m->Diff.VarDiffOpt.SilenceCount, c.want_silence) << "shares " << c.shares;
    // The band follows the proposal even when the step kept it: with 150 still pending the target
    // becomes 30 * 150 = 4500.
    ExpectFreshPeriod(*m);
  }
}

TEST_F(VarAdjustTest, SilentPeriodsHalveAgainEachTime) {
  TestServer srv;
  auto m = srv.NewMiner(100);
  // Difficulty stays 100 through the first two steps, so they give 100 / 2 and 100 / 4; the second
  // does not start from the pending 50.
  VarAdjustDifficulty(*m, kVarDiffShareCount, At(300));
  EXPECT_EQ(m->Diff.DifficultyNext, 50);
  VarAdjustDifficulty(*m, kVarDiffShareCount, At(600));
  EXPECT_EQ(m->Diff.DifficultyNext, 25);

  // The notify applied 25 in between: the next silent period halves the
  // current difficulty once more by the count (2^3).
  m->Diff.Difficulty = 25;
  m->Diff.DifficultyNext = -1;
  VarAdjustDifficulty(*m, kVarDiffShareCount, At(900));
  EXPECT_EQ(m->Diff.DifficultyNext, 3.125);
  EXPECT_EQ(m->Diff.VarDiffOpt.SilenceCount, 3);

  // A period with shares ends the silence.
  m->Diff.VarDiffOpt.SubmitShares = m->Diff.VarDiffOpt.TargetShares;
  // The last step set the target to 30 * 3.125 = 93.75. A sum equal to it is inside the band, so
  // the pending 3.125 stays.
  VarAdjustDifficulty(*m, kVarDiffShareCount, At(1200));
  EXPECT_EQ(m->Diff.VarDiffOpt.SilenceCount, 0);
  EXPECT_EQ(m->Diff.DifficultyNext, 3.125);
}

TEST_F(VarAdjustTest, ProposalClampedUnrounded) {
  struct Case {
    double diff;
    int64_t adjust;
    double shares;
    double want;
  };
  // Both bounds have more than three decimals, so rounding after the clamp would show: kMax would
  // turn into 1500.123 and kMin into 0.
  const double kMin = 0.0001234, kMax = 1500.12345;
  const std::vector<Case> cases = {
      {1000, kVarDiffRaise, 0, kMax},
      {1500.12345, kVarDiffRaise, 0, kMax},
      {0.0002, kVarDiffLower, 0, kMin},
      {0.0002, kVarDiffShareCount, 0, kMin},
      {1000, kVarDiffShareCount, 1e9, kMax},
      {1000, kVarDiffLower, 0, 500},
  };
  DiffConfig d = TestServer::DefaultDiff();
  d.DiffMin = kMin;
  d.DiffMax = kMax;
  TestServer srv(d);
  for (const Case& c : cases) {
    auto m = srv.NewMiner(c.diff);
    m->Diff.VarDiffOpt.SubmitShares = c.shares;
    VarAdjustDifficulty(*m, c.adjust, At(1));
    EXPECT_EQ(m->Diff.DifficultyNext, c.want) << c.diff << " adjust " << c.adjust;
    ExpectFreshPeriod(*m);
  }
}

TEST_F(VarAdjustTest, UnknownAdjustLogsAndChangesNothing) {
  TestServer srv;
  auto m = srv.NewMiner(100);
  m->Diff.DifficultyNext = 150;
  m->Diff.VarDiffOpt.SubmitShares = 1234;
  m->Diff.VarDiffOpt.Uptimes = 4;
  m->Diff.VarDiffOpt.Downtimes = 2;
  m->Diff.VarDiffOpt.SilenceCount = 1;
  // A copy, because the call works on the original in place.
  const VarDiffOptions before = m->Diff.VarDiffOpt;
  // 3 is the first value past the three known steps.
  VarAdjustDifficulty(*m, 3, At(1));
  EXPECT_EQ(m->Diff.DifficultyNext, 150);
  EXPECT_EQ(m->Diff.VarDiffOpt.SubmitShares, before.SubmitShares);
  EXPECT_EQ(m->Diff.VarDiffOpt.Uptimes, before.Uptimes);
  EXPECT_EQ(m->Diff.VarDiffOpt.Downtimes, before.Downtimes);
  EXPECT_EQ(m->Diff.VarDiffOpt.SilenceCount, before.SilenceCount);
  EXPECT_EQ(m->Diff.VarDiffOpt.TargetShares, before.TargetShares);
  EXPECT_EQ(m->Diff.VarDiffOpt.MinShares, before.MinShares);
  EXPECT_EQ(m->Diff.VarDiffOpt.MaxShares, before.MaxShares);

  std::vector<std::string> lines = srv.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("{\"level\":\"error\","), std::string::npos) << lines[0];
  // The closing brace is part of the match, so the rejected value must be the last field of the
  // line.
  EXPECT_NE(lines[0].find(",\"msg\":\"[server]\",\"Not support adjust \":3}"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(difflogtest::ReadRows(DbPath()).empty());
}

TEST_F(VarAdjustTest, StepIsLoggedAndRecorded) {
  TestServer srv;
  auto m = srv.NewMiner(100);
  m->MinerIndex = 0;
  // The logged interval runs from this field: 20 - 12.5 = 7.5. VarDiffOpt.LastSubmitTime is still
  // T0 and would give 20.
  m->LastSubmitime = At(12.5);
  m->Diff.VarDiffOpt.SubmitShares = 6000;
  VarAdjustDifficulty(*m, kVarDiffShareCount, At(20));

  std::vector<std::string> lines = srv.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("{\"level\":\"info\","), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(",\"msg\":\"[server]\",\"DifficultyNext\":200}"), std::string::npos)
      << lines[0];
  // The band belongs to the proposal of 200: target 30 * 200 = 6000, limits 0.7 and 1.3 times
  // that.
  EXPECT_NE(lines[1].find(",\"msg\":\"[server]\",\"TargetShares\":6000,\"MinShares\":4200,"
                          "\"MaxShares\":7800}"),
            std::string::npos)
      << lines[1];

  std::vector<difflogtest::Row> rows = difflogtest::ReadRows(DbPath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "user1");
  EXPECT_EQ(rows[0].miner, "rig1");
  EXPECT_EQ(rows[0].minerid, "0");
  EXPECT_EQ(rows[0].diff, 100);
  EXPECT_EQ(rows[0].next, 200);
  EXPECT_EQ(rows[0].kp, 0);
  EXPECT_EQ(rows[0].interval, 7.5);
  // In this row the mhs and mhs_est columns carry MinShares and MaxShares of the new band, not
  // hashrates.
  EXPECT_EQ(rows[0].mhs, 4200);
  EXPECT_EQ(rows[0].mhs_est, 7800);
}

}  // namespace
}  // namespace coin
