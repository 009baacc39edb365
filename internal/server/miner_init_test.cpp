/*
 * Checks the starting values of a miner record made by the test context. One test reads the fields
 * of an untouched setup; the other changes the server's job first and then expects the new miner
 * to carry a copy of it.
 */
#include "internal/server/miner_init.h"

#include <gtest/gtest.h>

#include "internal/server/connection_testutil.h"
#include "internal/utility/mutex.h"

namespace server {
namespace {

TEST(InitMiner, FieldsAtConstruction) {
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> peer;
  auto m = c.NewMiner(peer);
  EXPECT_EQ(m->Status, "connected");
  EXPECT_EQ(m->Diff.Difficulty, 2);
  EXPECT_EQ(m->Diff.DifficultyNext, -1);
  // Six intervals times difficulty 2 give 12; a variance of 0.3 puts the limits at 12 * 0.7 and 12
  // * 1.3.
  EXPECT_EQ(m->Diff.VarDiffOpt.TargetShares, 12);
  EXPECT_DOUBLE_EQ(m->Diff.VarDiffOpt.MinShares, 8.4);
  EXPECT_DOUBLE_EQ(m->Diff.VarDiffOpt.MaxShares, 15.6);
  EXPECT_EQ(m->Diff.VarDiffOpt.Level, 1);
  EXPECT_EQ(m->MinerIndex, 0);
  EXPECT_EQ(m->MinerId.size(), 32u);
  EXPECT_EQ(m->Name, "alph");
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // port open.
  EXPECT_EQ(m->FromIP.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(m->JobState.Reconnect);
  EXPECT_FALSE(m->Authorized);
  EXPECT_FALSE(m->ZlogInit);
  // Exact equality holds because init_miner reads the clock once for all its time fields.
  EXPECT_EQ(m->StartSubmitTime, m->ConnSetupTime);
  EXPECT_EQ(m->Diff.VarDiffOpt.LastCalcTime, m->ConnSetupTime);
  EXPECT_EQ(m->Server, &c.ctx);
}

// A miner's generic job takes the fields it uses from the server's record
// at construction (the coin back-end, absent here, then sets extranonce1).
TEST(InitMiner, CopiesTheServersGenericJob) {
  testutil::Context c;
  {
    // Released before NewMiner, since init_miner takes the same lock.
    utility::MutexLock lk(&c.ctx.SLock);
    c.ctx.JobState.SJob.Job_id = "j7";
    c.ctx.JobState.SJob.Extranonce1 = "ffffffffffffffff";
    c.ctx.JobState.SJob.Extranonce2_size = 8;
    c.ctx.JobState.SJob.IsClean = true;
  }
  std::unique_ptr<testenv::StratumConn> peer;
  auto m = c.NewMiner(peer);
  utility::MutexLock lk(&m->TxLock);
  EXPECT_EQ(m->JobState.Job.Job_id, "j7");
  EXPECT_EQ(m->JobState.Job.Extranonce2_size, 8u);
  EXPECT_TRUE(m->JobState.Job.IsClean);
  EXPECT_EQ(m->JobState.Job.Extranonce1, "ffffffffffffffff");
}

}  // namespace
}  // namespace server
