/*
 * Runs RotatingWriter against real files in temporary directories: when it rotates, how it names,
 * compresses and removes backups, and what is in the file after a flush, a close or the end of the
 * process. Write queues bytes that the writer's own thread puts in the file, so a test has to wait
 * before it looks: Flush or Sync for the file's content, the static WaitIdle for rotation,
 * clean-up and compression. Tests that take names[0] as the backup need ListDir to return sorted
 * names, where "server-" comes before "server." because '-' is below '.'.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_testutil.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "tests/support/child.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

constexpr int64_t kMB = 1048576;

using testutil::ListDir;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Unpacks the whole file. ok becomes true only when the read reached the end of the data and the
// close found no error; otherwise the bytes read so far are still returned. gzread hands a file
// without a gzip header through unchanged, so ok alone does not prove that the file is compressed.
std::string Gunzip(const std::string& path, bool* ok) {
  *ok = false;
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  *ok = n == 0 && gzclose(gz) == Z_OK;
  // After a read error n is negative and the && above has skipped its gzclose, so the file is
  // closed here; on either path it is closed once.
  if (n != 0) gzclose(gz);
  return out;
}

// True when s is "server-<UTC time>" + suffix.
bool IsBackupName(const std::string& s, const std::string& suffix) {
  // A 'd' stands for any digit and other characters for themselves, which works because the fixed
  // parts contain no 'd'. Only digits are checked, not whether the date exists.
  constexpr std::string_view kShape = "server-dddd-dd-ddTdd-dd-dd.ddd";
  // The length is compared first, so that substr cannot throw and the loop below stays inside s.
  if (s.size() != kShape.size() + suffix.size() || s.substr(kShape.size()) != suffix) return false;
  for (size_t i = 0; i < kShape.size(); i++)
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i])
      return false;
  return true;
}

// The gzip magic and deflate method bytes.
bool HasGzipHeader(const std::string& bytes) {
  // The size test comes first and keeps the three index reads in range; a gzip header alone takes
  // 10 bytes.
  return bytes.size() > 10 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b && bytes[2] == 8;
}

// Name of the backup "<stem>-<time>.log" made at unix_ms, inside dir.
std::string BackupAt(const testenv::TempDir& dir, const std::string& stem, int64_t unix_ms) {
  // Goes through the writer's own naming, so planted files have names that its clean-up
  // recognises.
  std::string full = RotatingWriter::BackupName(dir.File(stem + ".log"), unix_ms);
  return full.substr(full.rfind('/') + 1);
}

// The time goes before the last extension only: "a.b.log" keeps "a.b" as its stem, and a name
// without a dot gets the time at its end. The directory part stays as given, and milliseconds are
// padded to three digits.
TEST(RotatingWriterName, BackupNames) {
  // 2026-12-16T04:05:06.789Z
  const int64_t t = 1797393906789;
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"./logs/nexa/server.log", "./logs/nexa/server-2026-12-16T04-05-06.789.log"},
      {"db.log", "db-2026-12-16T04-05-06.789.log"},
      {"/var/log/pool/a.b.log", "/var/log/pool/a.b-2026-12-16T04-05-06.789.log"},
      {"logs/noext", "logs/noext-2026-12-16T04-05-06.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingWriter::BackupName(c.path, t), c.want);
  EXPECT_EQ(RotatingWriter::BackupName("x.log", 0), "x-1970-01-01T00-00-00.000.log");
}

TEST(RotatingWriter, RotatesBeforeAWriteThatWouldPassTheLimit) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  RotatingWriter w(dir.File("server.log"), cfg);
  std::string err;
  ASSERT_TRUE(w.Open(&err)) << err;
  const std::string chunk = std::string(1000, 'a') + "\n";
  int64_t before = NowMs();
  // 1047 chunks of 1001 bytes, then 529 bytes: exactly 1 MB, no rotation.
  for (int i = 0; i < 1047; i++) ASSERT_TRUE(w.Write(chunk));
  ASSERT_TRUE(w.Write(std::string(528, 'c') + "\n"));
  // Without the flush the last chunk could still be queued, and the listing would say nothing
  // about the limit.
  w.Flush();
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"server.log"});
  // One byte more would pass the limit: rotate first.
  ASSERT_TRUE(w.Write("last\n"));
  // "last\n" is 5 bytes and this write is kMB - 6 + 1, so the new file holds 5 + 1048571 = 1048576
  // bytes. It stays one file only if the size count started again from zero at the rotation.
  ASSERT_TRUE(w.Write(std::string(kMB - 6, 'b') + "\n"));  // exactly 1 MB again
  // The writer's thread rotates, so the backup's time is taken there.
  RotatingWriter::WaitIdle();
  int64_t after = NowMs();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "server.log");
  ASSERT_TRUE(IsBackupName(names[0], ".log")) << names[0];
  bool in_window = false;
  // The exact millisecond of the rotation is unknown here, so each one between the two clock
  // readings is turned into a name and compared.
  for (int64_t t = before; t <= after && !in_window; t++) in_window = BackupAt(dir, "server", t) == names[0];
  EXPECT_TRUE(in_window) << names[0];
  std::string backup = dir.Read(names[0]);
  EXPECT_EQ(backup.size(), static_cast<size_t>(kMB));
  // 530 bytes are the newline of the last 1001-byte chunk, 528 times 'c' and a closing newline:
  // the backup ends on a whole line.
  EXPECT_EQ(backup.substr(backup.size() - 530), "\n" + std::string(528, 'c') + "\n");
  EXPECT_EQ(dir.Read("server.log"), "last\n" + std::string(kMB - 6, 'b') + "\n");
  EXPECT_EQ(dir.Read("server.log").size(), static_cast<size_t>(kMB));
}

TEST(RotatingWriter, ZeroMaxSizeMeans100Megabytes) {
  testenv::TempDir dir;
  // A sparse file just under the limit stands for 100 MB of earlier lines.
  {
    int fd = open(dir.File("server.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes next to no disk space. The
    // 10 bytes left are filled by the first write below, which shows that Open counts what the
    // file already holds.
    ASSERT_EQ(ftruncate(fd, 100 * kMB - 10), 0);
    close(fd);
  }
  RotatingWriter w(dir.File("server.log"), LogRotateConfig{});
  ASSERT_TRUE(w.Open(nullptr));
  ASSERT_TRUE(w.Write("123456789\n"));  // exactly 100 MB now
  w.Flush();
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
  ASSERT_TRUE(w.Write("x\n"));
  RotatingWriter::WaitIdle();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  struct stat st;
  // stat gives the size without reading 100 MB into memory.
  ASSERT_EQ(stat(dir.File(names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100 * kMB);
  EXPECT_EQ(dir.Read("server.log"), "x\n");
}

TEST(RotatingWriter, ALineLargerThanTheLimitGetsAFileOfItsOwn) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  RotatingWriter w(dir.File("m.log"), cfg);
  ASSERT_TRUE(w.Open(nullptr));
  std::string big(kMB + 100, 'z');
  ASSERT_TRUE(w.Write(big));  // empty file: written, not rotated
  // The file is already 100 bytes past the limit, so even this short line must rotate first. The
  // large one is neither split nor cut.
  ASSERT_TRUE(w.Write("next\n"));
  RotatingWriter::WaitIdle();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(dir.Read(names[0]), big);
  EXPECT_EQ(dir.Read("m.log"), "next\n");
}

// Backups planted with the given ages (in hours), then one rotation; returns
// the directory listing after the clean-up.
std::vector<std::string> AfterCleanup(const testenv::TempDir& dir, const LogRotateConfig& base,
                                      const std::vector<int>& ages_hours,
                                      std::vector<std::string>* planted) {
  const int64_t now = NowMs();
  for (int h : ages_hours) {
    // The multiplication has to be done in 64 bits: 720 hours are 2,592,000,000 ms, more than a
    // 32-bit int holds.
    std::string name = BackupAt(dir, "server", now - int64_t{h} * 3600 * 1000);
    dir.Write(name, "old " + std::to_string(h) + "\n");
    planted->push_back(name);
  }
  // These two share the prefix or the extension of a backup but carry no time, so the clean-up
  // must leave them alone.
  dir.Write("server-notatime.log", "keep\n");
  dir.Write("other.log", "keep\n");
  LogRotateConfig cfg = base;
  cfg.MaxSize = 1;
  RotatingWriter w(dir.File("server.log"), cfg);
  // EXPECT is used here and below because gtest's ASSERT macros return without a value and so do
  // not compile in a function that returns one.
  EXPECT_TRUE(w.Open(nullptr));
  // Lets the work started by Open finish before the rotation, so that the two clean-ups follow one
  // another in a known order.
  RotatingWriter::WaitIdle();
  // Fills the file to exactly 1 MB, so that the next 2 bytes cause the one rotation.
  EXPECT_TRUE(w.Write(std::string(kMB, 'a')));
  EXPECT_TRUE(w.Write("b\n"));  // rotates
  RotatingWriter::WaitIdle();
  return ListDir(dir.path());
}

TEST(RotatingWriter, MaxBackupsKeepsTheNewest) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxBackups = 2;
  std::vector<std::string> planted;
  // The backup made by the rotation counts towards the two, so of the planted ones only the
  // 1-hour-old stays. Five names remain: these two backups, server.log and the two files that are
  // no backups.
  auto names = AfterCleanup(dir, cfg, {1, 2, 3, 4}, &planted);
  // Kept: the new backup and the 1-hour-old one.
  ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), planted[0]), names.end());
  for (int i = 1; i < 4; i++)
    EXPECT_EQ(std::find(names.begin(), names.end(), planted[i]), names.end()) << planted[i];
  EXPECT_NE(std::find(names.begin(), names.end(), "server-notatime.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "other.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "server.log"), names.end());
}

TEST(RotatingWriter, MaxAgeRemovesBackupsOlderThanItsDays) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxAge = 2;
  std::vector<std::string> planted;
  // Two days are 48 hours, so 47 and 49 lie on either side of the limit, far enough from it that
  // the test's own running time does not matter.
  auto names = AfterCleanup(dir, cfg, {1, 47, 49, 24 * 30}, &planted);
  auto has = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  EXPECT_TRUE(has(planted[0]));
  EXPECT_TRUE(has(planted[1]));
  EXPECT_FALSE(has(planted[2]));
  EXPECT_FALSE(has(planted[3]));
  EXPECT_EQ(names.size(), 6u) << ::testing::PrintToString(names);  // + new backup, 3 others
}

TEST(RotatingWriter, ZeroBackupsAndAgeKeepEverything) {
  testenv::TempDir dir;
  std::vector<std::string> planted;
  // With both limits zero even the 400-day-old backup stays: 3 planted, 1 new, server.log and the
  // 2 other files make 7.
  auto names = AfterCleanup(dir, LogRotateConfig{}, {1, 2, 24 * 400}, &planted);
  EXPECT_EQ(names.size(), 7u) << ::testing::PrintToString(names);
}

TEST(RotatingWriter, CompressProducesGzipAndRemovesThePlainBackup) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  cfg.Compress = true;
  RotatingWriter w(dir.File("server.log"), cfg);
  ASSERT_TRUE(w.Open(nullptr));
  std::string content;
  // Stops at the first line that reaches kMB - 100. A line here is at most 27 bytes, so content
  // still fits in 1 MB, while the 201 bytes written after it do not and force the rotation.
  for (int i = 0; content.size() < kMB - 100; i++)
    content += "{\"level\":\"info\",\"n\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(w.Write(content));
  ASSERT_TRUE(w.Write(std::string(200, 'x') + "\n"));
  RotatingWriter::WaitIdle();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  ASSERT_TRUE(IsBackupName(names[0], ".log.gz")) << names[0];
  std::string raw = dir.Read(names[0]);
  EXPECT_TRUE(HasGzipHeader(raw));
  // The repeated lines pack well; a file that merely wraps the bytes uncompressed would fail here.
  EXPECT_LT(raw.size(), content.size() / 4);
  bool ok;
  EXPECT_EQ(Gunzip(dir.File(names[0]), &ok), content);
  EXPECT_TRUE(ok);
}

TEST(RotatingWriter, CompressAndMaxBackupsCountABackupOnce) {
  testenv::TempDir dir;
  const int64_t now = NowMs();
  // An interrupted earlier compression left both forms of the newest
  // backup; two older ones exist.
  std::string newest = BackupAt(dir, "server", now - 3600 * 1000);
  dir.Write(newest, "newest\n");
  // These bytes are not gzip data, so reading "newest\n" from this name at the end proves that it
  // was made again from the plain file.
  dir.Write(newest + ".gz", "partial");
  std::string older = BackupAt(dir, "server", now - 2 * 3600 * 1000);
  dir.Write(older, "older\n");
  // Third by age and so the one to go with MaxBackups at 2. If the two forms of the newest counted
  // as two backups, the older one would be removed as well.
  std::string oldest = BackupAt(dir, "server", now - 3 * 3600 * 1000);
  dir.Write(oldest, "oldest\n");
  LogRotateConfig cfg;
  cfg.MaxBackups = 2;
  cfg.Compress = true;
  RotatingWriter w(dir.File("server.log"), cfg);
  ASSERT_TRUE(w.Open(nullptr));  // cleans up what an earlier run left
  RotatingWriter::WaitIdle();
  auto names = ListDir(dir.path());
  // The times in the names make the older backup sort first. Nothing was written, so server.log is
  // just the empty file that Open made.
  EXPECT_EQ(names, (std::vector<std::string>{older + ".gz", newest + ".gz", "server.log"}));
  bool ok;
  EXPECT_EQ(Gunzip(dir.File(newest + ".gz"), &ok), "newest\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Gunzip(dir.File(older + ".gz"), &ok), "older\n");
  EXPECT_TRUE(ok);
}

TEST(RotatingWriter, OpenFailsAndClosedDrops) {
  testenv::TempDir dir;
  // The parent directory does not exist, and Open reports that instead of creating it.
  RotatingWriter bad(dir.File("missing/x.log"), LogRotateConfig{});
  std::string err;
  EXPECT_FALSE(bad.Open(&err));
  EXPECT_EQ(err, "open " + dir.File("missing/x.log") + ": No such file or directory");

  RotatingWriter w(dir.File("x.log"), LogRotateConfig{});
  ASSERT_TRUE(w.Open(nullptr));
  ASSERT_TRUE(w.Write("a\n"));
  w.Close();
  // A second Close must do no harm. After it, Write and Open both return false, and Sync must
  // still return rather than wait for a thread that has ended.
  w.Close();
  EXPECT_FALSE(w.Write("b\n"));
  EXPECT_FALSE(w.Open(nullptr));
  w.Sync();
  EXPECT_EQ(dir.Read("x.log"), "a\n");
}

TEST(RotatingWriter, AppendsToAnExistingFile) {
  testenv::TempDir dir;
  dir.Write("x.log", "earlier\n");
  RotatingWriter w(dir.File("x.log"), LogRotateConfig{});
  ASSERT_TRUE(w.Open(nullptr));
  ASSERT_TRUE(w.Write("later\n"));
  w.Flush();
  EXPECT_EQ(dir.Read("x.log"), "earlier\nlater\n");
}


// Lines queued faster than they are written, through a queue much smaller
// than they are: the caller waits, nothing is dropped, bytes and order kept.
TEST(RotatingWriter, AFullQueueMakesTheCallerWaitAndKeepsEveryLine) {
  testenv::TempDir dir;
  RotatingWriter w(dir.File("x.log"), LogRotateConfig{}, /*max_queued_bytes=*/256);
  ASSERT_TRUE(w.Open(nullptr));
  std::string want;
  for (int i = 0; i < 20000; i++) {
    // Lines run from 2 to 102 bytes, so they meet the end of the 256-byte queue at varying places.
    // Together they come to about 1 MB, thousands of times the queue, yet stay below the default
    // rotation limit.
    std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.') + "\n";
    ASSERT_TRUE(w.Write(line));
    want += line;
  }
  // A chunk larger than the whole queue still goes through.
  const std::string big(1000, 'B');
  ASSERT_TRUE(w.Write(big));
  want += big;
  w.Flush();
  // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
  EXPECT_TRUE(dir.Read("x.log") == want);
}

// What was queued before Sync, Close or the end of the writer is in the
// file when they return.
TEST(RotatingWriter, SyncCloseAndDestructorWriteWhatIsQueued) {
  enum class End { Sync, Close, Destroy };
  for (End end : {End::Sync, End::Close, End::Destroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Declared before the writer and so destroyed after it: the directory outlives a writer that
    // is still open at the end of the round.
    testenv::TempDir dir;
    // Held by pointer so that the Destroy case can end the writer while the file is still there to
    // be read.
    auto w = std::make_unique<RotatingWriter>(dir.File("x.log"), LogRotateConfig{});
    ASSERT_TRUE(w->Open(nullptr));
    std::string want;
    for (int i = 0; i < 5000; i++) {
      std::string line = "line " + std::to_string(i) + "\n";
      ASSERT_TRUE(w->Write(line));
      want += line;
    }
    switch (end) {
      case End::Sync:
        w->Sync();
        break;
      case End::Close:
        w->Close();
        break;
      case End::Destroy:
        w.reset();
        break;
    }
    // Comparing sizes first shows in a failure how much is missing; the comparison of the content
    // tells only that it differs.
    EXPECT_EQ(dir.Read("x.log").size(), want.size());
    EXPECT_TRUE(dir.Read("x.log") == want);
  }
}

// Ending the process writes the queued lines first, however it ends.
TEST(RotatingWriter, ProcessExitWritesWhatIsQueued) {
  struct Case {
    const char* name;
    int status;
    void (*end)(Logger&);
  } cases[] = {
      {"ExitProcess", 3, [](Logger&) { ExitProcess(3); }},
      {"exit", 4, [](Logger&) { std::exit(4); }},
      {"fatal line", 1, [](Logger& log) { log.Fatal("[server]", {{"last", true}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    auto r = testenv::RunInChild([&] {
      // Never destroyed, as a module's writer held by running tasks.
      static auto* w = new RotatingWriter(dir.File("x.log"), LogRotateConfig{});
      // A status that no case expects, so a failed Open is not mistaken for one of the exits under
      // test. _Exit also skips the exit handlers.
      if (!w->Open(nullptr)) std::_Exit(90);
      LoggerSettings s;
      s.DisableCaller = true;
      s.DisableStacktrace = true;
      // The deleter does nothing, so no destructor of the writer can write out the queue: the
      // lines reach the file only if the way the process ends takes care of it.
      static auto* log = new Logger(std::shared_ptr<RotatingWriter>(w, [](RotatingWriter*) {}),
                                    s, LogLevel::Info);
      for (int i = 0; i < 2000; i++) log->Info("[server]", {{"i", i}});
      c.end(*log);
    });
    // Under the leak checker, exit also reports what earlier tests of
    // this process leaked (a library's), and then ends with 1.
    if (r.err.find("LeakSanitizer") == std::string::npos) {
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    std::vector<std::string> lines = testutil::SplitLines(dir.Read("x.log"));
    ASSERT_GE(lines.size(), 2000u);
    EXPECT_NE(lines[1999].find("\"i\":1999}"), std::string::npos) << lines[1999];
    // The fatal call logs a line of its own before it ends the process with 1, hence 2000 + 1.
    EXPECT_EQ(lines.size(), c.status == 1 ? 2001u : 2000u);
  }
}

// A line the disk refuses is reported on the error outputs, not dropped
// silently.
TEST(RotatingWriter, WriteErrorsReachTheErrorOutputs) {
  testenv::TempDir dir;
  // On Linux /dev/full opens normally and fails writes with ENOSPC, so Open succeeds and the error
  // comes only with the first line.
  auto w = std::make_shared<RotatingWriter>("/dev/full", LogRotateConfig{});
  ASSERT_TRUE(w->Open(nullptr));
  LoggerSettings s;
  Logger log(w, s, LogLevel::Info);
  std::string err;
  auto sink = LogSink::Open(dir.File("errors"), &err);
  ASSERT_TRUE(sink) << err;
  log.SetErrorOutputs({sink});
  log.Info("[server]", {{"k", 1}});
  // Waits until the queued line has been tried, so that the report is in the errors file when it
  // is read.
  log.Sync();
  std::string text = dir.Read("errors");
  EXPECT_NE(text.find(" write error: write /dev/full: No space left on device\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace utility
