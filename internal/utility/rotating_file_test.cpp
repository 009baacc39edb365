#include "internal/utility/rotating_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_testutil.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

constexpr size_t kMB = 1048576;

// The contents of every file in dir, oldest backup first, the live file
// last (backup names sort by their time, before "<stem>.log").
std::vector<std::string> Contents(const testenv::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& name : testutil::ListDir(dir.path())) out.push_back(dir.Read(name));
  return out;
}

// A batch lands in the same files, split at the same chunks, as the same
// chunks written one at a time.
TEST(RotatingFileBatch, RotatesAtTheSameChunksAsSingleWrites) {
  struct Case {
    const char* name;
    size_t existing;            // bytes already in the file
    std::vector<size_t> sizes;  // chunk sizes
  } cases[] = {
      {"two rotations inside one batch", 0, std::vector<size_t>(2100, 1000)},
      {"a chunk that fills the file exactly, then one byte", 0, {kMB - 10, 10, 1}},
      {"a first chunk larger than the limit", 0, {kMB + 5, 7, 9}},
      {"a large chunk in the middle gets a file of its own", 0, {100, 2 * kMB, 100}},
      {"an existing file near the limit", kMB - 50, {40, 20, 30}},
      {"an existing file at the limit", kMB, {1}},
  };
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    std::vector<size_t> ends;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      std::string chunk(c.sizes[i] - 1, static_cast<char>('a' + i % 26));
      data += chunk + "\n";
      ends.push_back(data.size());
    }

    testenv::TempDir one, batch;
    if (c.existing > 0) {
      one.Write("m.log", std::string(c.existing, 'e'));
      batch.Write("m.log", std::string(c.existing, 'e'));
    }
    bool rotated_one = false, rotated_batch = false;
    {
      RotatingFile f(one.File("m.log"), cfg);
      size_t start = 0;
      for (size_t end : ends) {
        ASSERT_TRUE(f.Write(std::string_view(data).substr(start, end - start), &rotated_one,
                            nullptr));
        start = end;
      }
    }
    {
      RotatingFile f(batch.File("m.log"), cfg);
      std::string err;
      EXPECT_EQ(f.WriteBatch(data, ends, &rotated_batch, &err), 0u) << err;
    }
    EXPECT_EQ(rotated_batch, rotated_one);
    std::vector<std::string> want = Contents(one), got = Contents(batch);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].size(), want[i].size()) << "file " << i;
      EXPECT_TRUE(got[i] == want[i]) << "file " << i;
    }
  }
}

// Every chunk of a batch that cannot be written is counted as lost.
TEST(RotatingFileBatch, CountsTheChunksItCouldNotWrite) {
  RotatingFile f("/dev/full", LogRotateConfig{});
  const std::string data = "a\nbb\nccc\n";
  const std::vector<size_t> ends = {2, 5, 9};
  std::string err;
  bool rotated = false;
  EXPECT_EQ(f.WriteBatch(data, ends, &rotated, &err), 3u);
  EXPECT_EQ(err, "write /dev/full: No space left on device");
  EXPECT_FALSE(rotated);
}

}  // namespace
}  // namespace utility
