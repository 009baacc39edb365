#include "internal/utility/stack_trace.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/utility/json.h"
#include "internal/utility/logger.h"
#include "internal/utility/stack_trace_testutil.h"

namespace utility {
namespace {

// The kept texts give the same trace as a fresh lookup, the first time
// (texts being added) and the next (all found).
TEST(StackTrace, KeptTextsMatchAFreshLookup) {
  for (int depth : {0, 3, 7, 70}) {
    SCOPED_TRACE(depth);
    void* frames[64];
    int n = testutil::TraceAtDepth(depth, frames, 64);
    const std::string fresh = StackTraceTextUncached(frames, n);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(StackTraceText(frames, n), fresh);
    EXPECT_EQ(StackTraceText(frames, n), fresh);
    EXPECT_NE(fresh.find("utility::testutil::TraceAtDepth(int, void**, int)\n\t"),
              std::string::npos)
        << fresh;
  }
}

// An error line's trace starts at the logging call: none of the logger's
// own frames, the caller's frames present.
TEST(StackTrace, ErrorLineLeavesTheLoggerOut) {
  LoggerSettings s;
  Logger log(nullptr, s, LogLevel::Debug);
  for (int i = 0; i < 2; i++) {
    std::string line = log.Format(LogLevel::Error, "m", {}, std::source_location::current());
    json::Value v;
    ASSERT_TRUE(json::Parse(line, v)) << line;
    std::string trace = v["stacktrace"].get<std::string>();
    EXPECT_EQ(trace.find("utility::Logger::"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("utility::StackTrace"), std::string::npos) << trace;
    EXPECT_NE(trace.find("testing::"), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace utility
