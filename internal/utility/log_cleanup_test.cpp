#include "internal/utility/log_cleanup.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_testutil.h"
#include "internal/utility/rotating_writer.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

// Plants backups of dir/<stem>.log made 1, 2 and 3 hours ago.
void PlantBackups(const testenv::TempDir& dir, const std::string& stem) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int h = 1; h <= 3; h++) {
    std::string full = RotatingWriter::BackupName(dir.File(stem + ".log"), now - h * 3600 * 1000);
    dir.Write(full.substr(full.rfind('/') + 1), "old\n");
  }
}

size_t CountStartingWith(const testenv::TempDir& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& name : testutil::ListDir(dir.path())) n += name.rfind(prefix, 0) == 0;
  return n;
}

// The first request in a quiet folder is served at once; a request soon
// after waits for the interval instead of scanning the folder again.
TEST(LogCleanup, AFolderIsScannedAtMostOncePerInterval) {
  testenv::TempDir dir;
  PlantBackups(dir, "a");
  PlantBackups(dir, "b");
  LogRotateConfig cfg;
  cfg.MaxBackups = 1;
  const uint64_t scans = log_cleanup::FolderScans();

  log_cleanup::Request(dir.File("a.log"), cfg);
  for (int i = 0; i < 500 && log_cleanup::FolderScans() == scans; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(log_cleanup::FolderScans(), scans + 1);
  for (int i = 0; i < 500 && CountStartingWith(dir, "a-") != 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(CountStartingWith(dir, "a-"), 1u);

  log_cleanup::Request(dir.File("b.log"), cfg);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_cleanup::FolderScans(), scans + 1);
  EXPECT_EQ(CountStartingWith(dir, "b-"), 3u);

  log_cleanup::WaitIdle();
  EXPECT_EQ(log_cleanup::FolderScans(), scans + 2);
  EXPECT_EQ(CountStartingWith(dir, "b-"), 1u);
  EXPECT_EQ(CountStartingWith(dir, "a-"), 1u);
}

// Logs of one folder waiting for the same scan are each cleaned up with
// their own settings, and a log asked for again before the scan with the
// settings of its last request.
TEST(LogCleanup, EachLogWaitingForAScanKeepsItsOwnSettings) {
  testenv::TempDir dir;
  for (const char* stem : {"first", "a", "b", "c"}) PlantBackups(dir, stem);
  LogRotateConfig one, two, compress;
  one.MaxBackups = 1;
  two.MaxBackups = 2;
  compress.Compress = true;
  // The first request of a quiet folder is served at once; the others
  // wait for the next scan together.
  log_cleanup::Request(dir.File("first.log"), one);
  log_cleanup::WaitIdle();
  log_cleanup::Request(dir.File("a.log"), one);
  log_cleanup::Request(dir.File("b.log"), compress);
  log_cleanup::Request(dir.File("c.log"), one);
  log_cleanup::Request(dir.File("a.log"), two);
  log_cleanup::WaitIdle();
  EXPECT_EQ(CountStartingWith(dir, "first-"), 1u);
  EXPECT_EQ(CountStartingWith(dir, "a-"), 2u);
  EXPECT_EQ(CountStartingWith(dir, "c-"), 1u);
  size_t b = 0, gz = 0;
  for (const auto& name : testutil::ListDir(dir.path())) {
    if (name.rfind("b-", 0) != 0) continue;
    b++;
    gz += name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
  }
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(gz, 3u);
}

// A request that asks for nothing never scans.
TEST(LogCleanup, NothingToDoScansNothing) {
  testenv::TempDir dir;
  PlantBackups(dir, "a");
  const uint64_t scans = log_cleanup::FolderScans();
  log_cleanup::Request(dir.File("a.log"), LogRotateConfig{});
  log_cleanup::WaitIdle();
  EXPECT_EQ(log_cleanup::FolderScans(), scans);
  EXPECT_EQ(CountStartingWith(dir, "a-"), 3u);
}

}  // namespace
}  // namespace utility
