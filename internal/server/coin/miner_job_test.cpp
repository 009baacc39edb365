#include "internal/server/coin/miner_job.h"

#include <gtest/gtest.h>

namespace coin {
namespace {

// One record serves the process's coin: the other coin's accessor starts
// from an empty record, and the const accessors never change the record.
TEST(MinerJobState, OneCoinRecordAtATime) {
  MinerJobState s;
  s.NexaJob().Height = 5;
  s.NexaJob().NBits = "1d00ffff";
  EXPECT_EQ(s.NexaJob().Height, 5u);

  const MinerJobState& view = s;
  EXPECT_EQ(view.AlphJob().Height, 0u);  // reads an empty record
  EXPECT_EQ(view.NexaJob().Height, 5u);  // and left the nexa one alone

  s.AlphJob().Height = 9;
  EXPECT_EQ(view.AlphJob().Height, 9u);
  EXPECT_EQ(view.NexaJob().Height, 0u);
  EXPECT_EQ(view.NexaJob().NBits, "");
  EXPECT_EQ(s.NexaJob().Height, 0u);  // back to an empty nexa record
  EXPECT_EQ(view.AlphJob().Height, 0u);
}

}  // namespace
}  // namespace coin
