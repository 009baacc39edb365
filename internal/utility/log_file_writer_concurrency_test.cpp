#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_file_writer.h"
#include "internal/utility/log_testutil.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

LogFileWriter::Options Limits(size_t open_files) {
  LogFileWriter::Options o;
  o.max_open_files = open_files;
  o.max_queued_bytes = 64u << 20;
  return o;
}

// Connection tasks each write their own files while a fan-out task writes
// every file, files are reopened (a new authorization) and flushes run
// alongside: every file holds exactly the lines whose Write said yes, and
// the lines of each writer in the order it wrote them.
TEST(LogFileWriterConcurrency, ManyTasksKeepEachWritersOrder) {
  testenv::TempDir dir;
  constexpr int kTasks = 8, kFilesPerTask = 25, kRounds = 60;
  LogFileWriter w(Limits(32));
  std::vector<std::string> paths;
  for (int i = 0; i < kTasks * kFilesPerTask; i++) paths.push_back(dir.File("m" + std::to_string(i) + ".log"));

  // Per file: the handles that are current, under a lock as TxLock guards
  // a miner's log.
  struct Miner {
    std::mutex mu;
    std::shared_ptr<LogFile> log;
  };
  std::vector<Miner> miners(paths.size());
  for (size_t i = 0; i < paths.size(); i++) miners[i].log = w.Open(paths[i], LogRotateConfig{});

  std::atomic<bool> fanout_done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTasks; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        for (int f = 0; f < kFilesPerTask; f++) {
          Miner& m = miners[static_cast<size_t>(t * kFilesPerTask + f)];
          std::lock_guard<std::mutex> l(m.mu);
          EXPECT_TRUE(m.log->Write("task " + std::to_string(r) + "\n"));
          if (r % 20 == 19) {  // authorizes again
            m.log->Close();
            m.log = w.Open(paths[static_cast<size_t>(t * kFilesPerTask + f)], LogRotateConfig{});
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; r++) {
      for (auto& m : miners) {
        std::lock_guard<std::mutex> l(m.mu);
        EXPECT_TRUE(m.log->Write("fanout " + std::to_string(r) + "\n"));
      }
    }
    fanout_done = true;
  });
  threads.emplace_back([&] {
    while (!fanout_done) {
      w.Flush();
      EXPECT_LE(w.OpenFiles(), 32u);
    }
  });
  for (auto& th : threads) th.join();
  for (auto& m : miners) m.log->Close();
  w.Flush();

  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_LE(w.PeakOpenFiles(), 32u);
  EXPECT_EQ(w.OpenFiles(), 0u);
  for (size_t i = 0; i < paths.size(); i++) {
    std::map<std::string, int> next;  // writer -> next round expected
    int lines = 0;
    for (const auto& l : testutil::SplitLines(dir.Read("m" + std::to_string(i) + ".log"))) {
      size_t sp = l.find(' ');
      ASSERT_NE(sp, std::string::npos) << l;
      std::string who = l.substr(0, sp);
      ASSERT_EQ(std::stoi(l.substr(sp + 1)), next[who]++) << i << ": " << l;
      lines++;
    }
    EXPECT_EQ(lines, 2 * kRounds) << i;
  }
}

// A handle closed by one task while another writes to it: a line is in
// the file exactly when its Write said yes.
TEST(LogFileWriterConcurrency, CloseRacingWritesLosesNoAcceptedLine) {
  testenv::TempDir dir;
  LogFileWriter w(Limits(4));
  for (int round = 0; round < 50; round++) {
    const std::string name = "r" + std::to_string(round) + ".log";
    auto f = w.Open(dir.File(name), LogRotateConfig{});
    std::atomic<int> accepted{0};
    std::thread writer([&] {
      for (int n = 0; n < 2000; n++) {
        if (!f->Write(std::to_string(n) + "\n")) break;
        accepted++;
      }
    });
    std::this_thread::yield();
    f->Close();
    writer.join();
    w.Flush();
    std::vector<std::string> lines = testutil::SplitLines(dir.Read(name));
    ASSERT_EQ(lines.size(), static_cast<size_t>(accepted.load())) << round;
    for (size_t n = 0; n < lines.size(); n++) ASSERT_EQ(lines[n], std::to_string(n));
  }
}

}  // namespace
}  // namespace utility
