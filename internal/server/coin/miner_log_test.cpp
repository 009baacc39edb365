/*
 * Checks the per-miner log from the exact bytes of a line up to the behaviour of the shared writer
 * under load and when blocked. Except for the pure formatting test, the cases use the real
 * process-wide writer, so its counters and reporter carry over from one test to the next. Writing
 * is asynchronous: each test flushes before it reads a file or compares final descriptor counts.
 */
#include "internal/server/coin/miner_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_file_writer.h"
#include "internal/utility/log_testutil.h"
#include "internal/utility/logger.h"
#include "tests/support/testenv.h"

namespace coin {
namespace {

TEST(MinerLog, LineForm) {
  // 2024-03-01T12:34:56 UTC, shown at +08:00 and at UTC.
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1709296496));
  EXPECT_EQ(MinerLog::FormatLine("hello", {tp, 8 * 3600}),
            R"({"level":"info","time":"2024-03-01T20:34:56+08:00","message":"hello"})"
            "\n");
  // A zero offset prints as Z, and the message's newline comes out escaped, keeping the record on
  // one physical line.
  EXPECT_EQ(MinerLog::FormatLine("{\"id\":1}\n", utility::ZonedTime::Utc(tp)),
            R"({"level":"info","time":"2024-03-01T12:34:56Z","message":"{\"id\":1}\n"})"
            "\n");
}

TEST(MinerLog, WritesThroughItsWriterUntilItIsClosed) {
  testenv::TempDir dir;
  auto w = MinerLogs().Open(dir.File("abc_rig1_0.log"), utility::LogRotateConfig{});
  MinerLog log(w);
  EXPECT_TRUE(log.Info("one"));
  // Closing comes before the flush on purpose: the line already queued must still reach the file,
  // while the next one is refused.
  w->Close();
  EXPECT_FALSE(log.Info("two"));
  MinerLogs().Flush();
  const std::string text = dir.Read("abc_rig1_0.log");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind(R"({"level":"info","time":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"message":"one"})"
                      "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("two"), std::string::npos);
  EXPECT_FALSE(MinerLog(nullptr).Info("x"));
}


// Lines queued through the process's writer are byte for byte the line
// form, stamped with the time of the call in the local zone.
TEST(MinerLog, QueuedLinesKeepTheLineFormAndTheirCallTime) {
  testenv::TempDir dir;
  // Covers plain text, embedded JSON with a newline, characters that need escaping, UTF-8 bytes
  // and an empty message.
  const std::vector<std::string> messages = {
      "hello", "{\"id\":1,\"method\":\"mining.submit\"}\n", "quote \" backslash \\ tab \t",
      "caf\xc3\xa9", ""};
  auto f = MinerLogs().Open(dir.File("abc_rig1_0.log"), utility::LogRotateConfig{});
  MinerLog log(f);
  // Rounded down because the line shows whole seconds: a call at 12.7 s is stamped 12, which would
  // be less than an unrounded start of 12.6.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& m : messages) ASSERT_TRUE(log.Info(m));
  const auto after = std::chrono::system_clock::now();
  f->Close();
  MinerLogs().Flush();
  std::vector<std::string> lines = utility::testutil::SplitLines(dir.Read("abc_rig1_0.log"));
  ASSERT_EQ(lines.size(), messages.size());
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string key = "\"time\":\"";
    size_t at = lines[i].find(key);
    ASSERT_NE(at, std::string::npos) << lines[i];
    // Moves past the key to the first character of the time; the next quote ends it.
    at += key.size();
    utility::ZonedTime t;
    ASSERT_TRUE(utility::ParseRFC3339(lines[i].substr(at, lines[i].find('"', at) - at), t));
    // Rebuilds the whole line from the time it carries, so the comparison is exact without knowing
    // the stamp in advance.
    EXPECT_EQ(lines[i] + "\n", MinerLog::FormatLine(messages[i], t));
    // Checked separately, since the rebuilt line would match with any offset that was parsed from
    // it.
    EXPECT_EQ(t.offset_seconds, utility::ZonedTime::Local(t.instant).offset_seconds);
    EXPECT_GE(t.instant, before);
    EXPECT_LE(t.instant, after);
  }
}

// 3000 miners logging at once hold no more descriptors for their logs
// than the writer's fixed bound (at most 1024), and none once their logs
// are closed; every line arrives.
TEST(MinerLog, ThreeThousandMinersStayWithinTheDescriptorBound) {
  testenv::TempDir dir;
  // A baseline is needed because the process already has descriptors open that are not miner logs.
  const size_t before = utility::testutil::OpenDescriptors();
  constexpr int kMiners = 3000;
  std::vector<std::unique_ptr<MinerLog>> logs;
  std::vector<std::shared_ptr<utility::LogFile>> files;
  for (int i = 0; i < kMiners; i++) {
    files.push_back(MinerLogs().Open(dir.File("u_m" + std::to_string(i) + "_0.log"),
                                     utility::LogRotateConfig{}));
    logs.push_back(std::make_unique<MinerLog>(files.back()));
  }
  size_t most = 0;
  for (int round = 0; round < 3; round++) {
    // Going through all the miners in each round makes consecutive lines belong to different
    // files, which forces the writer to close some files to open others.
    for (auto& l : logs) ASSERT_TRUE(l->Info("notify " + std::to_string(round)));
    most = std::max(most, utility::testutil::OpenDescriptors());
  }
  MinerLogs().Flush();
  most = std::max(most, utility::testutil::OpenDescriptors());
  const size_t bound = MinerLogOptions().max_open_files;
  EXPECT_LE(bound, 1024u);
  // The writer's own peak catches moments between the two samples taken here.
  EXPECT_LE(MinerLogs().PeakOpenFiles(), bound);
  EXPECT_LE(most, before + bound);
  // Reads a sample of 31 files, indexes 0 to 2910, instead of all 3000.
  for (int i = 0; i < kMiners; i += 97) {
    std::vector<std::string> lines =
        utility::testutil::SplitLines(dir.Read("u_m" + std::to_string(i) + "_0.log"));
    ASSERT_EQ(lines.size(), 3u) << i;
    EXPECT_NE(lines[2].find("\"message\":\"notify 2\"}"), std::string::npos) << lines[2];
  }
  // Descriptors are released by the writer, so the count is back at the baseline only after the
  // closes have been flushed.
  for (auto& f : files) f->Close();
  MinerLogs().Flush();
  EXPECT_EQ(utility::testutil::OpenDescriptors(), before);
}

// The writer's reports reach the server log: a file that cannot be opened
// and, while the writer is stuck (on a FIFO nobody reads), the lines it
// had to drop, with their count.
TEST(MinerLog, WriterReportsGoToTheServerLog) {
  testenv::TempDir dir;
  auto server_log = std::make_shared<utility::RotatingWriter>(dir.File("server.log"),
                                                              utility::LogRotateConfig{});
  ASSERT_TRUE(server_log->Open(nullptr));
  utility::LoggerSettings s;
  s.Level = "info";
  ReportMinerLogsTo(std::make_shared<utility::Logger>(server_log, s, utility::LogLevel::Info));

  // The parent directory does not exist, so opening fails, yet a usable handle comes back that
  // still has to be closed.
  auto missing = MinerLogs().Open(dir.File("missing/abc_rig1_0.log"), utility::LogRotateConfig{});
  ASSERT_EQ(mkfifo(dir.File("stuck.log").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader appears, which holds up the writer's thread
  // while lines pile up behind it.
  auto stuck = MinerLogs().Open(dir.File("stuck.log"), utility::LogRotateConfig{});
  MinerLog log(MinerLogs().Open(dir.File("abc_rig2_0.log"), utility::LogRotateConfig{}));
  const std::string message(1000, 'm');
  uint64_t refused = 0;
  // The queue bound is 33554432 bytes, so 1000-byte messages fill it after at most about 33554
  // lines; the cap of 100000 only keeps a failing run finite.
  for (int n = 0; n < 100000 && refused < 10; n++) refused += !log.Info(message);
  ASSERT_EQ(refused, 10u);
  const uint64_t dropped = MinerLogs().Dropped();
  EXPECT_GE(dropped, refused);

  // A non-blocking read-only open of a FIFO succeeds at once and lets the writer's pending open
  // finish. The descriptor stays open until the last flush, so the writer does not lose its
  // reader.
  int reader = ::open(dir.File("stuck.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  MinerLogs().Flush();  // the report of the drops has been logged
  server_log->Flush();
  // Count and total are equal only if one report covers all the drops and no earlier test caused
  // any.
  const std::string want = "\"msg\":\"[server]\",\"miner log lines dropped\":" +
                           std::to_string(dropped) + ",\"total\":" + std::to_string(dropped);
  const std::string text = dir.Read("server.log");
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("\"miner log\":\"open " + dir.File("missing/abc_rig1_0.log") +
                      ": No such file or directory\""),
            std::string::npos)
      << text;
  missing->Close();
  stuck->Close();
  MinerLogs().Flush();
  ::close(reader);
  // The reporter outlives this test in the shared writer, so it is replaced before the temporary
  // directory goes away.
  ReportMinerLogsTo(nullptr);
}

}  // namespace
}  // namespace coin
