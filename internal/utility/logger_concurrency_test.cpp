/*
 * Has eight threads log through one Logger into a small rotating file, first plain and then
 * compressed, and judges the result from what lands on disk. The threads are joined and the writer
 * is left to go idle before the temporary directory is listed. Each file found is then read back,
 * inflated if it is gzip, and split into JSON lines whose thread and seq numbers show whether a
 * line was torn, lost, doubled or put out of order.
 */
#include <dirent.h>
#include <zlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/json.h"
#include "internal/utility/logger.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

std::string ReadAny(const testenv::TempDir& dir, const std::string& name) {
  // The length test comes first because size() - 3 would wrap around for a shorter name.
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".gz") != 0) return dir.Read(name);
  gzFile gz = gzopen(dir.File(name).c_str(), "rb");
  EXPECT_NE(gz, nullptr) << name;
  if (!gz) return "";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << name;
  gzclose(gz);
  return out;
}

// Many threads log at once through one logger whose file rotates (and
// compresses) under them: every line arrives whole, exactly once, and in
// each thread's order within a file.
void LogFromManyThreads(bool compress) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  cfg.Compress = compress;
  auto w = std::make_shared<RotatingWriter>(dir.File("server.log"), cfg);
  ASSERT_TRUE(w->Open(nullptr));
  LoggerSettings s;
  s.Level = "info";
  s.Outputs = {"stdout"};
  Logger log(w, s, LogLevel::Info);

  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  const std::string pad(120, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value, since the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        if (i % 500 == 0)
          log.Error("[server]", {{"thread", t}, {"seq", i}, {"pad", pad}});
        else
          log.Info("[server]", {{"thread", t}, {"seq", i}, {"pad", pad}, {"d", 0.25 * i}});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Joining proves just that the lines were queued; the writer's own thread may still be writing
  // or compressing them.
  RotatingWriter::WaitIdle();

  std::vector<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // 24000 lines with 120 bytes of padding come to at least 2880000 bytes, more than two files of
  // 1048576 can hold.
  EXPECT_GT(names.size(), 2u);  // it did rotate

  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& name : names) {
    if (compress && name != "server.log") {
      EXPECT_EQ(name.substr(name.size() - 3), ".gz") << name;
    }
    std::string text = ReadAny(dir, name);
    EXPECT_LE(text.size(), 1048576u) << name;
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    // Starts afresh for each file, because readdir gives the files in no order of time.
    std::vector<int64_t> last(kThreads, -1);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      json::Value v;
      ASSERT_TRUE(json::Parse(line, v)) << line;
      int64_t t = v["thread"].get<int64_t>(), i = v["seq"].get<int64_t>();
      EXPECT_EQ(v["pad"].get<std::string>(), pad);
      EXPECT_EQ(v.contains("stacktrace"), i % 500 == 0);
      EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << line;
      // These two bounds must hold before t is used as an index into last.
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_GT(i, last[t]);
      last[t] = i;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LoggerConcurrency, LinesNeverInterleaveAcrossRotations) { LogFromManyThreads(false); }

TEST(LoggerConcurrency, LinesSurviveBackgroundCompression) { LogFromManyThreads(true); }

}  // namespace
}  // namespace utility
