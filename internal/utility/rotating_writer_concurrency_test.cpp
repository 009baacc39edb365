#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_testutil.h"
#include "internal/utility/rotating_writer.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

// Threads queue lines through a small queue into a file that rotates under
// them, while others flush and sync, and the writer is closed in the
// middle: every accepted line is in the files exactly once, in its
// thread's order; no refused line is; no file passes the limit.
TEST(RotatingWriterConcurrency, AcceptedLinesArriveOnceInOrderAcrossRotationsAndClose) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  RotatingWriter w(dir.File("server.log"), cfg, /*max_queued_bytes=*/4096);
  ASSERT_TRUE(w.Open(nullptr));

  constexpr int kThreads = 6;
  constexpr int kLines = 6000;
  const std::string pad(150, 'p');
  std::vector<int> accepted(kThreads, 0);
  std::atomic<bool> refused_then_accepted{false};
  std::atomic<int> done{0};
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      bool refused = false;
      for (int i = 0; i < kLines; i++) {
        bool ok = w.Write(std::to_string(t) + " " + std::to_string(i) + " " + pad + "\n");
        if (ok && refused) refused_then_accepted = true;
        if (ok) {
          accepted[static_cast<size_t>(t)] = i + 1;
          total++;
        }
        refused = refused || !ok;
      }
      done++;
    });
  }
  std::thread flusher([&] {
    for (int i = 0; done.load() < kThreads && i < 100000; i++) {
      if (i % 2) w.Flush(); else w.Sync();
    }
  });
  // Close while the writers are still at it.
  for (int i = 0; total.load() < kThreads * kLines / 3 && i < 2000; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  w.Close();
  for (auto& th : threads) th.join();
  flusher.join();
  RotatingWriter::WaitIdle();
  EXPECT_FALSE(refused_then_accepted.load());

  std::vector<int> next(kThreads, 0);
  auto names = testutil::ListDir(dir.path());
  EXPECT_GT(names.size(), 1u);  // it did rotate
  for (const auto& name : names) {
    std::string text = dir.Read(name);
    EXPECT_LE(text.size(), 1048576u) << name;
    for (const auto& line : testutil::SplitLines(text)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " in " << name;
      next[static_cast<size_t>(t)] = i + 1;
      EXPECT_EQ(line.size(), std::to_string(t).size() + std::to_string(i).size() + 2 + pad.size());
    }
  }
  EXPECT_EQ(next, accepted);
}

}  // namespace
}  // namespace utility
