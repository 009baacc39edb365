#include "internal/utility/log_cleanup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_file_writer.h"
#include "internal/utility/log_testutil.h"
#include "internal/utility/proclog.h"
#include "internal/utility/rotating_writer.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

using namespace std::chrono_literals;

// Writes text to path.
void WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Plants backups of dir/<stem>.log made 1, 2 and 3 hours ago; returns
// their names, newest first.
std::vector<std::string> PlantBackups(const std::string& dir, const std::string& stem) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::string> names;
  for (int h = 1; h <= 3; h++) {
    std::string full = RotatingWriter::BackupName(dir + "/" + stem + ".log", now - h * 3600 * 1000);
    WriteFile(full, "old\n");
    names.push_back(full.substr(full.rfind('/') + 1));
  }
  return names;
}

// The names in dir that begin with prefix.
std::vector<std::string> Starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& name : testutil::ListDir(dir))
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  return out;
}

bool AllGz(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n.size() < 3 || n.compare(n.size() - 3, 3, ".gz") != 0) return false;
  return true;
}

// Waits up to 10 s (the clean-up runs in the background) for the backups
// of dir/<stem>.log to be exactly n compressed ones.
bool WaitForGzBackups(const std::string& dir, const std::string& stem, size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<std::string> b = Starting(dir, stem + "-");
    if (b.size() == n && AllGz(b)) return true;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << stem << ": " << b.size() << " backups, compressed: " << AllGz(b);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// A 1 MiB limit, two backups kept, compressed.
LogRotateConfig SmallRotation() {
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  cfg.MaxBackups = 2;
  cfg.Compress = true;
  return cfg;
}

// 600 KB: from the second chunk on, every chunk rotates the file.
const std::string& Chunk() {
  static const std::string c = std::string(600 * 1000 - 1, 'x') + "\n";
  return c;
}

// Writes `rotations` rotations' worth to dir/module.log (the module log
// writer) and to dir/miner.log (the per-miner log writer); leaves the
// writers running and returns them.
struct Writers {
  std::shared_ptr<RotatingWriter> module;
  std::unique_ptr<LogFileWriter> miners;
  std::shared_ptr<LogFile> miner;
};
Writers WriteRotations(const std::string& dir, int rotations) {
  Writers w;
  w.module = std::make_shared<RotatingWriter>(dir + "/module.log", SmallRotation());
  std::string err;
  EXPECT_TRUE(w.module->Open(&err)) << err;
  w.miners = std::make_unique<LogFileWriter>(LogFileWriter::Options{});
  w.miner = w.miners->Open(dir + "/miner.log", SmallRotation());
  for (int i = 0; i <= rotations; i++) {
    EXPECT_TRUE(w.module->Write(Chunk()));
    EXPECT_TRUE(w.miner->Write(Chunk()));
    // Each rotation on its own, as lines come in a running server.
    w.module->Flush();
    w.miners->Flush();
  }
  return w;
}

// Rotation after rotation, each one's excess backups are removed and the
// kept ones compressed right after it, for both kinds of log, without
// waiting for anything else to happen in the folder.
TEST(LogCleanup, EachRotationIsCleanedUpRightAway) {
  testenv::TempDir dir;
  Writers w = WriteRotations(dir.path(), 5);
  EXPECT_TRUE(WaitForGzBackups(dir.path(), "module", 2));
  EXPECT_TRUE(WaitForGzBackups(dir.path(), "miner", 2));
  // One more rotation of each, long after the folder was first read.
  EXPECT_TRUE(w.module->Write(Chunk()));
  EXPECT_TRUE(w.miner->Write(Chunk()));
  w.module->Flush();
  w.miners->Flush();
  EXPECT_TRUE(WaitForGzBackups(dir.path(), "module", 2));
  EXPECT_TRUE(WaitForGzBackups(dir.path(), "miner", 2));
  w.module->Close();
}

// Rotations just before the process exits are cleaned up before it ends.
TEST(LogCleanupDeathTest, ExitLeavesNoBackupBeyondTheSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again: it works in the parent's folder.
  constexpr const char* kDirVar = "LOG_CLEANUP_TEST_EXIT_DIR";
  std::optional<testenv::TempDir> own;
  std::string dir;
  if (const char* given = std::getenv(kDirVar)) {
    dir = given;
  } else {
    own.emplace();
    dir = own->path();
    ::setenv(kDirVar, dir.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        Writers w = WriteRotations(dir, 8);
        ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDirVar);
  std::vector<std::string> module = Starting(dir, "module-"), miner = Starting(dir, "miner-");
  EXPECT_EQ(module.size(), 2u);
  EXPECT_TRUE(AllGz(module));
  EXPECT_EQ(miner.size(), 2u);
  EXPECT_TRUE(AllGz(miner));
}

// Backups an earlier run left are cleaned up at the first request of each
// log, with that log's own settings (the last asked for before it is
// served), and the folder is read once for all of them.
TEST(LogCleanup, EarlierBackupsCleanedWithEachLogsSettingsByOneScan) {
  testenv::TempDir dir;
  for (const char* stem : {"a", "b", "d"}) PlantBackups(dir.path(), stem);
  const std::vector<std::string> c = {PlantBackups(dir.path(), "c").front()};
  WriteFile(dir.File("e-not-a-stamp.log"), "x\n");
  LogRotateConfig one, two, compress, age;
  one.MaxBackups = 1;
  two.MaxBackups = 2;
  compress.Compress = true;
  age.MaxAge = 1;
  const uint64_t scans = log_cleanup::FolderScans();
  log_cleanup::Request(dir.File("a.log"), one);
  log_cleanup::Request(dir.File("b.log"), compress);
  log_cleanup::Request(dir.File("c.log"), one);
  log_cleanup::Request(dir.File("a.log"), two);
  log_cleanup::Request(dir.File("d.log"), age);
  log_cleanup::WaitIdle();
  EXPECT_EQ(log_cleanup::FolderScans(), scans + 1);
  EXPECT_EQ(Starting(dir.path(), "a-").size(), 2u);
  EXPECT_EQ(Starting(dir.path(), "b-").size(), 3u);
  EXPECT_TRUE(AllGz(Starting(dir.path(), "b-")));
  EXPECT_EQ(Starting(dir.path(), "c-"), c);  // the newest is kept
  EXPECT_EQ(Starting(dir.path(), "d-").size(), 3u);  // younger than a day
  EXPECT_EQ(Starting(dir.path(), "e-").size(), 1u);
}

// Many logs rotating in one folder: no request reads the folder again, so
// a rotation's clean-up costs the same whatever the number of logs.
TEST(LogCleanup, RotationsDoNotReadTheFolderAgain) {
  testenv::TempDir dir;
  constexpr int kLogs = 200;
  for (int i = 0; i < kLogs; i++) PlantBackups(dir.path(), "m" + std::to_string(i));
  LogRotateConfig cfg;
  cfg.MaxBackups = 3;
  for (int i = 0; i < kLogs; i++) log_cleanup::Request(dir.File("m" + std::to_string(i) + ".log"), cfg);
  log_cleanup::WaitIdle();
  const uint64_t scans = log_cleanup::FolderScans();
  // A rotation of every log, as RotatingFile makes it: a fourth backup.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int i = 0; i < kLogs; i++) {
    const std::string log = dir.File("m" + std::to_string(i) + ".log");
    const std::string backup = RotatingWriter::BackupName(log, now);
    WriteFile(backup, "new\n");
    log_cleanup::NoteBackup(backup, cfg);
    log_cleanup::Request(log, cfg);
  }
  log_cleanup::WaitIdle();
  EXPECT_EQ(log_cleanup::FolderScans(), scans);
  for (int i = 0; i < kLogs; i++) {
    std::vector<std::string> b = Starting(dir.path(), "m" + std::to_string(i) + "-");
    ASSERT_EQ(b.size(), 3u) << i;
    // The oldest (3 hours) went; the new one stays.
    EXPECT_EQ(b.back(), RotatingWriter::BackupName("m" + std::to_string(i) + ".log", now)) << i;
  }
}

// A request that asks for nothing never scans.
TEST(LogCleanup, NothingToDoScansNothing) {
  testenv::TempDir dir;
  PlantBackups(dir.path(), "a");
  const uint64_t scans = log_cleanup::FolderScans();
  log_cleanup::Request(dir.File("a.log"), LogRotateConfig{});
  log_cleanup::WaitIdle();
  EXPECT_EQ(log_cleanup::FolderScans(), scans);
  EXPECT_EQ(Starting(dir.path(), "a-").size(), 3u);
}

}  // namespace
}  // namespace utility
