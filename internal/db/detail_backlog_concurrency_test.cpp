#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/detail_backlog.h"

namespace db {
namespace {

using namespace std::chrono_literals;

class DetailBacklogRaceTest : public testing::DbTest {};

// Many connection tasks hand rows over while the writer takes batches
// (some kept, some written in part) and a small memory keeps spilling into
// the file and draining again: every row arrives exactly once, each
// task's rows in their order; a stop halfway leaves the rest in the file.
TEST_F(DetailBacklogRaceTest, ProducersWriterAndStop) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  const std::string path = dir_.File("race.jsonl");
  constexpr int kTasks = 8, kRows = 1500;

  std::map<std::string, std::vector<int64_t>> seen;  // user -> heights
  int64_t taken = 0;
  auto take = [&](DetailBacklog& b, bool stop_halfway) {
    int n = 0;
    std::vector<BlkDetail_db_msg> rows;
    int64_t unclear = 0;
    while (!b.stopped()) {
      if (!b.Next(10ms, &rows, &unclear)) continue;
      // Every third batch is kept, as if the database had been away.
      if (++n % 3 == 0) {
        b.Keep(0);
        continue;
      }
      const size_t k = std::min<size_t>(rows.size(), 1 + n % 7);
      for (size_t i = 0; i < k; i++) seen[rows[i].User].push_back(rows[i].Height);
      taken += static_cast<int64_t>(k);
      b.Done(k);
      b.Compact();
      if (stop_halfway && taken > kTasks * kRows / 2) break;
    }
  };
  auto produce = [&](DetailBacklog& b, int from, int to) {
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; t++)
      tasks.emplace_back([&, t] {
        for (int i = from; i < to; i++) {
          BlkDetail_db_msg r;
          r.Msg = "blk_detail";
          r.MinerType = "nexa";
          r.Date = ZonedTime::Now();
          r.User = "u" + std::to_string(t);
          r.Height = i;
          EXPECT_TRUE(b.Offer(r));
        }
      });
    for (auto& th : tasks) th.join();
  };
  auto open = [&](DetailBacklog& b) {
    int64_t rows = 0;
    std::string err;
    ASSERT_TRUE(b.Open(&rows, &err)) << err;
  };

  {
    DetailBacklog b(path, ctx->Logg, 16);
    open(b);
    std::thread writer([&] { take(b, true); });
    produce(b, 0, kRows);
    writer.join();
    EXPECT_EQ(b.Stop(1s, 1s), 0);
  }
  {
    DetailBacklog b(path, ctx->Logg, 16);
    open(b);
    std::thread writer([&] { take(b, false); });
    for (int i = 0; i < 1000 && b.Waiting() > 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.Stop(1s, 1s), 0);
    writer.join();
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks));
  for (auto& [user, heights] : seen) {
    ASSERT_EQ(heights.size(), static_cast<size_t>(kRows)) << user;
    for (int i = 0; i < kRows; i++) ASSERT_EQ(heights[i], i) << user;
  }
}

}  // namespace
}  // namespace db
