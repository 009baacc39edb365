/*
 * Drives the silence adjustment with fixed clock readings and checks the proposed difficulty, the
 * times it moves and the rows it logs. One test covers the early returns under both rules, one
 * follows the share-count rule through several pongs, and two examine the Kalman path: first with
 * a frozen filter to isolate the decision, then with a real step compared against a copy of the
 * filter.
 */
#include "internal/server/difficulty_adjust.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/difflog.h"
#include "internal/server/coin/difflog_testutil.h"
#include "internal/server/coin/vardiff.h"
#include "internal/server/coin/vardiff_testutil.h"

namespace server {
namespace {

using coin::DiffConfig;
using coin::vardifftest::At;
using coin::vardifftest::T0;
using coin::vardifftest::TestServer;

class SilenceAdjustTest : public coin::difflogtest::DiffLogFixture {
 protected:
  void SetUp() override {
    DiffLogFixture::SetUp();
    coin::Init_diff_db();
  }
  std::vector<coin::difflogtest::Row> Rows() { return coin::difflogtest::ReadRows(DbPath()); }
};

DiffConfig Kalman(bool dbg) {
  DiffConfig d = TestServer::DefaultDiff();
  d.Filter = "kalman";
  d.Dbg = dbg;
  return d;
}

TEST_F(SilenceAdjustTest, NothingWithoutNamesOrWithinTenIntervals) {
  struct Case {
    const char* name;
    std::string user, miner;
    double since_share;  // AdjustInterval is 10
  };
  // The first two cases are silent for 500 s, well past the limit of 10 * 10 = 100 s, so only the
  // missing name can stop them. The last one sits exactly on the limit.
  const std::vector<Case> cases = {
      {"no user", "", "rig1", 500},
      {"no miner", "user1", "", 500},
      {"recent share", "user1", "rig1", 50},
      {"exactly ten intervals", "user1", "rig1", 100},
  };
  for (const char* filter : {"", "kalman"}) {
    DiffConfig d = Kalman(true);
    d.Filter = filter;
    TestServer srv(d);
    for (const Case& c : cases) {
      auto m = srv.NewMiner(1000);
      m->User = c.user;
      m->Miner = c.miner;
      // The measured rates are at most 1000 / 50 = 20, so starting from 1 no estimate could exceed
      // 200, which is under half of 1000 and would be taken.
      m->Diff.DiffHandler.Kf.X = 1;  // any step would propose something
      const diff::KalmanVarDiff filter_before = m->Diff.DiffHandler;
      Miner_difficulty_adjust(*m, At(c.since_share));
      EXPECT_EQ(m->Diff.DifficultyNext, -1) << filter << ": " << c.name;
      EXPECT_EQ(m->Diff.VarDiffOpt.Level, 1) << filter << ": " << c.name;
      EXPECT_EQ(m->Diff.VarDiffOpt.LastSubmitTime, T0()) << filter << ": " << c.name;
      EXPECT_EQ(m->Diff.VarDiffOpt.LastCalcTime, T0()) << filter << ": " << c.name;
      EXPECT_EQ(m->Diff.DiffHandler.Kf.X, filter_before.Kf.X) << filter << ": " << c.name;
      EXPECT_EQ(m->Diff.DiffHandler.Kf.P, filter_before.Kf.P) << filter << ": " << c.name;
    }
    EXPECT_TRUE(srv.LogLines().empty()) << filter;
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SilenceAdjustTest, ShareCountRuleQuartersOncePerPause) {
  TestServer srv;
  auto m = srv.NewMiner(1000);
  // Half a second past the limit of 100 s; the difficulty is divided by 4, from 1000 to 250.
  Miner_difficulty_adjust(*m, At(100.5));
  EXPECT_EQ(m->Diff.DifficultyNext, 250);
  EXPECT_EQ(m->Diff.VarDiffOpt.Level, 2);
  EXPECT_EQ(m->Diff.VarDiffOpt.LastCalcTime, At(100.5));
  EXPECT_EQ(m->Diff.VarDiffOpt.LastSubmitTime, At(100.5));
  EXPECT_EQ(m->Diff.VarDiffOpt.TargetShares, 30 * 250);

  // The next pong soon after finds the reference moved.
  m->Diff.Difficulty = 250;
  m->Diff.DifficultyNext = -1;
  // Counted from the last adjustment at 100.5, this pong comes after 49.5 s and does nothing; the
  // one at 201 comes after 100.5 s and quarters again.
  Miner_difficulty_adjust(*m, At(150));
  EXPECT_EQ(m->Diff.DifficultyNext, -1);
  Miner_difficulty_adjust(*m, At(201));
  EXPECT_EQ(m->Diff.DifficultyNext, 62.5);

  // Level 2 stays: a raise of the share check now quadruples.
  m->Diff.Difficulty = 62.5;
  coin::VarAdjustDifficulty(*m, coin::kVarDiffRaise, At(202));
  EXPECT_EQ(m->Diff.DifficultyNext, 250);

  std::vector<coin::difflogtest::Row> rows = Rows();
  // Two quarterings and the raise; the pong at 150 leaves no row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].diff, 1000);
  EXPECT_EQ(rows[0].next, 250);
  EXPECT_EQ(rows[0].interval, 100.5);  // since LastSubmitime
}

TEST_F(SilenceAdjustTest, KalmanProposalByRatioAndAge) {
  // With no process noise and no error variance the step keeps X, so the
  // estimate is exactly factor * Difficulty.
  struct Case {
    double account_age;  // seconds since StartSubmitTime at the pong
    double factor;
    double pending;
    double want;
  };
  // A ratio of exactly 2 or 0.5 is taken, as is any ratio at an age of exactly 180 s. The factors
  // 1e-9 and 1e7 estimate 1e-6 and 1e10, which the clamp moves to 0.001 and 1e9.
  const std::vector<Case> cases = {
      {1000, 1.5, -1, -1},
      {1000, 1.2, -1, -1},
      {1000, 2, -1, 2000},
      {1000, 0.5, -1, 500},
      {1000, 0.4, -1, 400},
      {1000, 0.6, -1, -1},
      {1000, 1.5, 700, 700},  // a pending proposal stays
      {180, 1.2, -1, 1200},   // young accounting takes every estimate
      {120, 1.5, 700, 1500},
      {120, 0, -1, -1},      // no estimate
      {120, 0, 700, 700},
      {1000, 1e-9, -1, 0.001},  // below diff_min
      {1000, 1e7, -1, 1e9},    // above diff_max
      {1000, 1.5, 5e9, 1e9},   // a pending proposal is clamped too
  };
  TestServer srv(Kalman(false));
  for (const Case& c : cases) {
    auto m = srv.NewMiner(1000);
    const double t = 200;
    m->StartSubmitTime = At(t - c.account_age);
    m->Diff.DifficultyNext = c.pending;
    m->Diff.DiffHandler.Kf.Q = 0;
    m->Diff.DiffHandler.Kf.P = 0;
    // X is a rate, difficulty per second, so it is divided by the interval of 10: factor 1.5 gives
    // X = 150 and an estimate of 1500.
    m->Diff.DiffHandler.Kf.X = c.factor * 1000 / 10;
    Miner_difficulty_adjust(*m, At(t));
    EXPECT_DOUBLE_EQ(m->Diff.DifficultyNext, c.want)
        << "age " << c.account_age << " factor " << c.factor << " pending " << c.pending;
    EXPECT_EQ(m->Diff.VarDiffOpt.LastSubmitTime, At(t));
    // LastCalcTime and Level belong to the share-count path, so a Kalman step must leave them
    // alone.
    EXPECT_EQ(m->Diff.VarDiffOpt.LastCalcTime, T0());
    EXPECT_EQ(m->Diff.VarDiffOpt.Level, 1);
  }
  EXPECT_TRUE(Rows().empty());  // "dbg" off
}

TEST_F(SilenceAdjustTest, KalmanStepFromInitialStateWithDebugRow) {
  TestServer srv(Kalman(true));
  auto m = srv.NewMiner(1000);
  // At an age of 100 s the ratio 0.75 is accepted; past 180 s it would be refused. The silence is
  // still 400 s, as it runs from LastSubmitTime.
  m->StartSubmitTime = At(300);  // accounting restarted 100 s before the pong
  diff::KalmanVarDiff ref = m->Diff.DiffHandler;
  // Stepping a copy gives the expected result without touching the miner. The measured rate is
  // 1000 / 400 = 2.5, the predicted P is 0.01 * 100 + 1 = 2, and the gain is 2 / (5 + 2 + 1).
  const diff::KalmanEstimate want = ref.Handler(1000, 400);

  Miner_difficulty_adjust(*m, At(400));
  // X = 100 + 2 / 8 * (2.5 - 100) = 75.625: 756.25, cut to 750.
  EXPECT_EQ(want.Diff, 750);
  EXPECT_EQ(m->Diff.DifficultyNext, 750);
  EXPECT_EQ(m->Diff.DiffHandler.Kf.X, ref.Kf.X);

  std::vector<coin::difflogtest::Row> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "user1");
  EXPECT_EQ(rows[0].miner, "rig1");
  EXPECT_EQ(rows[0].minerid, "0");
  EXPECT_EQ(rows[0].diff, 1000);
  EXPECT_EQ(rows[0].next, want.Diff);
  EXPECT_EQ(rows[0].kp, want.P);
  EXPECT_EQ(rows[0].interval, 400);
  EXPECT_EQ(rows[0].mhs, 1000 * 400);
  // The target interval times the estimate, 10 * 750 = 7500.
  EXPECT_EQ(rows[0].mhs_est, 10 * want.Diff);
}

}  // namespace
}  // namespace server
