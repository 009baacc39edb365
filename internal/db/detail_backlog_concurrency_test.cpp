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

// Many connection tasks hand rows over while the writer takes them and a
// small queue keeps spilling into the file and draining again: every row
// arrives exactly once, each task's rows in their order; a stop halfway
// leaves the rest in the file.
TEST_F(DetailBacklogRaceTest, ProducersWriterAndStop) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  auto queue = std::make_shared<DetailBacklog::RowQueue>(16);
  const std::string path = dir_.File("race.jsonl");
  constexpr int kTasks = 8, kRows = 1500;

  std::map<std::string, std::vector<int64_t>> seen;  // user -> heights
  auto take = [&](DetailBacklog& b, std::atomic<bool>& stop_after) {
    int n = 0;
    while (!b.stopped()) {
      auto r = b.Next(10ms);
      if (!r) continue;
      // Every third row is kept once, as if the database had been away.
      if (++n % 3 == 0) {
        b.Keep();
        r = b.Next(10ms);
        if (!r) continue;
      }
      seen[r->User].push_back(r->Height);
      b.Done();
      if (stop_after.load() && n > kTasks * kRows / 2) break;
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
          b.Offer(r);
        }
      });
    for (auto& th : tasks) th.join();
  };

  {
    DetailBacklog b(path, queue, ctx->Logg);
    std::atomic<bool> stop_after{true};
    std::thread writer([&] { take(b, stop_after); });
    produce(b, 0, kRows);
    writer.join();
    b.Stop(1s);
  }
  {
    DetailBacklog b(path, queue, ctx->Logg);
    b.Open();
    std::atomic<bool> stop_after{false};
    std::thread writer([&] { take(b, stop_after); });
    for (int i = 0; i < 500 && (b.Waiting() > 0 || seen.size() < kTasks); i++)
      std::this_thread::sleep_for(10ms);
    b.Stop(1s);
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
