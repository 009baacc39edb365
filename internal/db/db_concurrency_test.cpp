// Many tasks on one handle while liveness checks replace it, and StopDb
// releasing producers that wait on a full queue.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/context.h"
#include "internal/db/db_testing.h"
#include "internal/db/liveness.h"
#include "internal/db/schema.h"

namespace db {
namespace {

class DbConcurrencyTest : public testing::DbTest {};

TEST_F(DbConcurrencyTest, InsertsWhileHandlesAreCheckedAndClosed) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  ASSERT_FALSE(CreateTable(*ctx, "blk_detail", "nexa"));
  constexpr int kThreads = 8, kRows = 40;
  std::atomic<int> written{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        BlkDetail_db_msg d;
        d.Msg = "blk_detail";
        d.MinerType = "nexa";
        d.Date = utility::ZonedTime::Now();
        d.Height = t * 1000 + i;
        // Read the handle under its lock, use it after releasing it.
        Error err = ctx->SharesHandle()->InsertPoolDb("blk_detail", "nexa", d);
        (err ? refused : written).fetch_add(1);
      }
    });
  }
  std::thread checker([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(CheckSharesDbAlive(*ctx), 0);
      EXPECT_EQ(CheckPoolDbAlive(*ctx), 0);
    }
  });
  // A replaced and closed handle refuses work but stays valid for its users.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto old = ctx->SharesHandle();
    old->ClosePoolDb();
    EXPECT_EQ(CheckSharesDbAlive(*ctx), 0);  // finds it closed and opens a new one
  });
  for (auto& t : ts) t.join();
  checker.join();
  closer.join();
  EXPECT_EQ(written.load() + refused.load(), kThreads * kRows);
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(Column(shares_, "SELECT COUNT(*) FROM nexa_blk_detail"),
            std::vector<std::string>{std::to_string(written.load())});
}

TEST(QueueStopTest, StopDbReleasesWaitingProducers) {
  DbContext ctx;  // no handles, no writers: nobody drains the queues
  ctx.AppExit = std::make_shared<utility::Queue<bool>>(kAppExitCapacity);
  ctx.Miners_ch = std::make_shared<utility::Queue<Miners_db_msg>>(kStatsQueueCapacity);
  ctx.MinersStats_ch = std::make_shared<utility::Queue<MinersStats_db_msg>>(kStatsQueueCapacity);
  ctx.PoolBlkStats_ch =
      std::make_shared<utility::Queue<PoolBlkStats_db_msg>>(kStatsQueueCapacity);
  ctx.BlkDetail_ch = std::make_shared<utility::Queue<BlkDetail_db_msg>>(kStatsQueueCapacity);
  ctx.BlkNew_ch = std::make_shared<utility::Queue<BlkNew_db_msg>>(kStatsQueueCapacity);
  ctx.Address_ch = std::make_shared<utility::Queue<Address_db_msg>>(kAddressQueueCapacity);
  for (size_t i = 0; i < kAddressQueueCapacity; ++i) ASSERT_TRUE(ctx.Address_ch->TrySend({}));
  EXPECT_FALSE(ctx.Address_ch->TrySend({}));
  for (size_t i = 0; i < kAppExitCapacity; ++i) ASSERT_TRUE(ctx.AppExit->TrySend(true));
  EXPECT_FALSE(ctx.AppExit->TrySend(true));

  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i)
    producers.emplace_back([&] {
      if (!ctx.Address_ch->Send(Address_db_msg{})) refused.fetch_add(1);
    });
  std::thread receiver([&] {
    Miners_db_msg m = ctx.Miners_ch->Receive();  // waits until the close
    EXPECT_EQ(m.Msg, "");
    EXPECT_TRUE(ctx.DbExit.load());  // set before any queue closes
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopDb(ctx, "nexa", "server");
  for (auto& p : producers) p.join();
  receiver.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_FALSE(ctx.AppExit->closed());
}

}  // namespace
}  // namespace db
