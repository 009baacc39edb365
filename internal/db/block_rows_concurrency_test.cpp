/*
 * Sends shares from eight threads through Save_blk_detail into one DbContext and checks that the
 * table rotates once and keeps every row. One row goes in at the mark first, so the archive has
 * known content. The threads then send only heights that qualify, and after the join the tables,
 * the range row and the captured stderr are compared.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/schema.h"
#include "internal/db/writers.h"

namespace db {
namespace {

using V = std::vector<std::string>;

class BlockDetailRaceTest : public testing::DbTest {};

// Many connection tasks write at once: every row lands, and shares that
// all qualify for the rotation cause exactly one.
TEST_F(BlockDetailRaceTest, QualifyingSharesRotateOnce) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  for (std::string_view k : kTableKinds) ASSERT_FALSE(CreateTable(*ctx, k, "nexa"));
  ctx->LastBlockDetailHeight = 1000;
  BlkDetail_db_msg base;
  base.Msg = "blk_detail";
  base.MinerType = "nexa";
  base.Date = ZonedTime::Now();
  base.User = "u";
  base.Miner = "m";
  base.Index = "0";
  {
    BlkDetail_db_msg r = base;
    r.Height = 1000;
    Save_blk_detail(*ctx, r);
  }
  constexpr int kTasks = 8;
  std::vector<std::thread> tasks;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kTasks; ++i)
    tasks.emplace_back([&, i] {
      BlkDetail_db_msg r = base;
      // Both heights lie more than 100 above 1000, so whichever thread gets the lock first
      // rotates. The mark is then 1101 or 1102, and the other height is at most 1 above it, so
      // nothing qualifies again.
      r.Height = 1101 + (i % 2);
      for (int n = 0; n < 5; ++n) Save_blk_detail(*ctx, r);
    });
  for (auto& t : tasks) t.join();
  std::string err = ::testing::internal::GetCapturedStderr();

  V ranges = Column(shares_, "SELECT CONCAT_WS('|', `from`, `to`) FROM nexa_blk_height_detail");
  ASSERT_EQ(ranges.size(), 1u);
  const int64_t mark = ctx->LastBlockDetailHeight;
  EXPECT_TRUE(mark == 1101 || mark == 1102) << mark;
  EXPECT_EQ(ranges[0], "1000|" + std::to_string(mark));
  // The archive ends one below the height that rotated, e.g. 1000_1100 for a mark of 1101.
  const std::string archive = "nexa_block_detail_1000_" + std::to_string(mark - 1);
  EXPECT_EQ(Column(shares_, "SELECT height FROM " + archive), V{"1000"});
  EXPECT_EQ(Column(shares_, "SELECT COUNT(*) FROM nexa_blk_detail"),
            V{std::to_string(kTasks * 5)});
  size_t lines = 0;
  for (size_t p = 0; (p = err.find("do_handle_blk_detail", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

}  // namespace
}  // namespace db
