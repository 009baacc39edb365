#include "internal/server/coin/miner_log.h"

#include <gtest/gtest.h>

#include "internal/utility/log_file_writer.h"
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
  EXPECT_EQ(MinerLog::FormatLine("{\"id\":1}\n", utility::ZonedTime::Utc(tp)),
            R"({"level":"info","time":"2024-03-01T12:34:56Z","message":"{\"id\":1}\n"})"
            "\n");
}

TEST(MinerLog, WritesThroughItsWriterUntilItIsClosed) {
  testenv::TempDir dir;
  auto w = MinerLogs().Open(dir.File("abc_rig1_0.log"), utility::LogRotateConfig{});
  MinerLog log(w);
  EXPECT_TRUE(log.Info("one"));
  w->Close();
  EXPECT_FALSE(log.Info("two"));
  MinerLogs().Flush();
  const std::string text = dir.Read("abc_rig1_0.log");
  EXPECT_EQ(text.rfind(R"({"level":"info","time":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"message":"one"})"
                      "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("two"), std::string::npos);
  EXPECT_FALSE(MinerLog(nullptr).Info("x"));
}

}  // namespace
}  // namespace coin
