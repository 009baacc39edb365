#include "internal/db/detail_backlog.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/detail_row_json.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::CountLines;
using testing::Local;

BlkDetail_db_msg Row(int64_t n) { return testing::DetailRow(1000 + n, "n" + std::to_string(n)); }

std::string Line(const BlkDetail_db_msg& r) {
  std::string s;
  EXPECT_TRUE(AppendDetailRowLine(s, r));
  return s;
}

TEST(DetailRowLine, ExactFormat) {
  BlkDetail_db_msg r = Row(101);
  r.Date = ZonedTime{Local("2024-03-09 10:00:00").instant, 3600};
  r.User = "bob";
  r.Hash = "beef";
  r.Nonce = "aa55";
  EXPECT_EQ(Line(r),
            "{\"Id\":0,\"Msg\":\"blk_detail\",\"MinerType\":\"nexa\",\"Date\":\"" +
                FormatRFC3339(r.Date) +
                "\",\"FromGroup\":0,\"ToGroup\":0,\"Height\":1101,\"Hash\":\"beef\",\"User\":\"bob\","
                "\"Miner\":\"rig1\",\"Index\":\"0\",\"Success\":0,\"Miner_diff\":16,\"Pool_diff\":1,"
                "\"Nonce\":\"aa55\",\"SubIdx\":-1}\n");
}

TEST(DetailRowLine, ReadsBackWhatItWrote) {
  struct Case {
    const char* name;
    void (*edit)(BlkDetail_db_msg&);
  };
  const Case cases[] = {
      {"plain", [](BlkDetail_db_msg&) {}},
      {"quotes and newline in names", [](BlkDetail_db_msg& r) { r.User = "a\"b\\c\nd"; }},
      {"tiny and odd difficulties", [](BlkDetail_db_msg& r) { r.Miner_diff = 1e-12, r.Pool_diff = 0.1; }},
      {"candidate", [](BlkDetail_db_msg& r) { r.Success = 1, r.SubIdx = 7; }},
      {"largest height", [](BlkDetail_db_msg& r) { r.Height = INT64_MAX; }},
      {"zone west of UTC", [](BlkDetail_db_msg& r) { r.Date.offset_seconds = -8 * 3600; }},
      {"groups", [](BlkDetail_db_msg& r) { r.FromGroup = 2, r.ToGroup = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlkDetail_db_msg r = Row(5);
    r.Date = ZonedTime{std::chrono::sys_seconds(std::chrono::seconds(1709978400)), 19800};
    c.edit(r);
    std::string line = Line(r);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    BlkDetail_db_msg back;
    std::string err;
    ASSERT_TRUE(ParseDetailRowLine(line, &back, &err)) << err;
    EXPECT_EQ(Line(back), Line(r));
    EXPECT_TRUE(back.Date == r.Date);
  }
  BlkDetail_db_msg bad = Row(1);
  bad.Miner_diff = std::numeric_limits<double>::infinity();
  std::string out = "x";
  EXPECT_FALSE(AppendDetailRowLine(out, bad));
  EXPECT_EQ(out, "x");
}

TEST(DetailRowLine, RefusesOtherLines) {
  std::string good = Line(Row(1));
  good.pop_back();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<std::string> bad = {
      "",
      "[]",
      good.substr(0, good.size() / 2),
      replace("\"Msg\":\"blk_detail\"", "\"Msg\":\"blk_new\""),
      replace("\"Height\":1001", "\"Height\":\"1001\""),
      replace("\"Date\":\"", "\"Date\":\"yesterday"),
  };
  for (const std::string& line : bad) {
    BlkDetail_db_msg r;
    std::string err;
    EXPECT_FALSE(ParseDetailRowLine(line, &r, &err)) << line;
    EXPECT_FALSE(err.empty()) << line;
  }
}

// A backlog of its own (small queue, its own file) beside the context the
// fixture makes for the "db" log.
class DetailBacklogTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
  }
  std::unique_ptr<DetailBacklog> Make(size_t capacity) {
    queue_ = std::make_shared<DetailBacklog::RowQueue>(capacity);
    return std::make_unique<DetailBacklog>(path(), queue_, ctx_->Logg);
  }
  std::string path() const { return dir_.File("backlog.jsonl"); }
  // The heights in the file, in order ("" lines for unreadable ones).
  std::vector<int64_t> FileHeights() const {
    std::vector<int64_t> out;
    std::ifstream f(path());
    for (std::string line; std::getline(f, line);) {
      BlkDetail_db_msg r;
      std::string err;
      out.push_back(ParseDetailRowLine(line, &r, &err) ? r.Height - 1000 : -1);
    }
    return out;
  }
  bool FileExists() const { return std::ifstream(path()).good(); }
  // Takes every row the backlog hands out (Done for each).
  std::vector<int64_t> Drain(DetailBacklog& b) {
    std::vector<int64_t> out;
    while (auto r = b.Next(50ms)) {
      out.push_back(r->Height - 1000);
      b.Done();
    }
    return out;
  }
  std::shared_ptr<DbContext> ctx_;
  std::shared_ptr<DetailBacklog::RowQueue> queue_;
};

// Rows go to the queue; once it is full the queued rows and every new one
// go to the file, until the file has been handed out; then the file is
// gone and rows go to the queue again.
TEST_F(DetailBacklogTest, FullQueueFilesRowsInOrder) {
  auto b = Make(4);
  for (int i = 1; i <= 7; i++) b->Offer(Row(i));
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_EQ(FileHeights(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(b->Waiting(), 7);

  auto first = b->Next(50ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Height, 1001);
  b->Done();
  b->Offer(Row(8));  // room in the queue, but rows wait in the file
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_EQ(b->FileRows(), 7);
  EXPECT_EQ(Drain(*b), (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(FileExists());
  EXPECT_FALSE(std::ifstream(path() + ".pos").good());

  b->Offer(Row(9));
  EXPECT_EQ(queue_->size(), 1u);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(Drain(*b), (std::vector<int64_t>{9}));

  auto log = Log();
  EXPECT_EQ(CountLines(log, "warn", "blk_detail rows moved to recovery file"), 1);
  EXPECT_EQ(CountLines(log, "info", "blk_detail rows replayed from recovery file"), 1);
  b->Stop(1s);
  EXPECT_FALSE(FileExists());
}

// A row the database could not take sends it and the queued rows to the
// file at once, and every later row behind them; so does an attempt that
// has run for a second.
TEST_F(DetailBacklogTest, RowsGoToTheFileOnceTheDatabaseCannotTakeThem) {
  using V = std::vector<int64_t>;
  {
    auto b = Make(8);
    for (int i = 1; i <= 3; i++) b->Offer(Row(i));
    ASSERT_TRUE(b->Next(50ms));
    EXPECT_TRUE(FileHeights().empty());
    b->Keep();
    EXPECT_EQ(FileHeights(), (V{1, 2, 3}));
    b->Offer(Row(4));
    EXPECT_EQ(FileHeights(), (V{1, 2, 3, 4}));
    EXPECT_EQ(queue_->size(), 0u);
    EXPECT_EQ(b->Waiting(), 4);
    EXPECT_EQ(Drain(*b), (V{1, 2, 3, 4}));
    EXPECT_FALSE(FileExists());
    b->Stop(1s);
  }
  {
    auto b = Make(8);
    b->Offer(Row(1));
    b->Offer(Row(2));
    ASSERT_TRUE(b->Next(50ms));  // an attempt that does not return
    b->Offer(Row(3));
    EXPECT_FALSE(FileExists());
    std::this_thread::sleep_for(1100ms);
    b->Offer(Row(4));
    EXPECT_EQ(FileHeights(), (V{1, 2, 3, 4}));
    b->Done();  // it did write row 1 in the end
    EXPECT_EQ(Drain(*b), (V{2, 3, 4}));
    b->Stop(1s);
  }
}

// A process that ends without Stop (killed) leaves the mark on the first
// row not written: the next start hands out none before it, and that one
// marked as maybe written when its attempt was under way.
TEST_F(DetailBacklogTest, KilledProcessReplaysFromTheFirstRowNotWritten) {
  using V = std::vector<int64_t>;
  struct Case {
    bool kept;        // the attempt at row 3 ended (Keep) before the end
    bool maybe;       // ... and said the row may be written
    bool want_maybe;  // row 3 handed out as maybe written
  };
  for (Case c : {Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.kept) + std::to_string(c.maybe));
    {
      auto b = Make(2);
      for (int i = 1; i <= 5; i++) b->Offer(Row(i));  // all in the file
      for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(b->Next(50ms));
        b->Done();
      }
      ASSERT_TRUE(b->Next(50ms));
      if (c.kept) b->Keep(c.maybe);
    }  // no Stop
    EXPECT_EQ(FileHeights(), (V{1, 2, 3, 4, 5}));
    auto b = Make(2);
    EXPECT_EQ(b->Open(), 3);
    bool maybe = !c.want_maybe;
    auto r = b->Next(50ms, &maybe);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Height, 1003);
    EXPECT_EQ(maybe, c.want_maybe);
    b->Done();
    r = b->Next(50ms, &maybe);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Height, 1004);
    EXPECT_FALSE(maybe);
    b->Done();
    EXPECT_EQ(Drain(*b), V{5});
    EXPECT_FALSE(FileExists());
    b->Stop(1s);
  }
}

// Stop during an attempt that does not end within the grace leaves the row
// first in the file, marked as maybe written; a file without a mark (an
// older run's) has its first row handed out so too.
TEST_F(DetailBacklogTest, StopDuringAnAttemptMarksItsRow) {
  using V = std::vector<int64_t>;
  {
    auto b = Make(4);
    b->Offer(Row(1));
    b->Offer(Row(2));
    ASSERT_TRUE(b->Next(50ms));
    EXPECT_EQ(b->Stop(50ms), 2);
    b->Done();  // the attempt ends after the stop
  }
  EXPECT_EQ(FileHeights(), (V{1, 2}));
  for (bool with_mark : {true, false}) {
    if (!with_mark) {
      ASSERT_EQ(std::remove((path() + ".pos").c_str()), 0);
    }
    auto b = Make(4);
    EXPECT_EQ(b->Open(), 2);
    bool maybe = false;
    auto r = b->Next(50ms, &maybe);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Height, 1001);
    EXPECT_TRUE(maybe);
    b->Keep(false);
    r = b->Next(50ms, &maybe);
    ASSERT_TRUE(r);
    EXPECT_FALSE(maybe);
    b->Keep(false);
    EXPECT_EQ(b->Stop(1s), 2);
  }
}

TEST_F(DetailBacklogTest, KeptRowComesBackFirst) {
  auto b = Make(4);
  b->Offer(Row(1));
  b->Offer(Row(2));
  auto r = b->Next(50ms);
  ASSERT_TRUE(r);
  b->Keep();
  EXPECT_EQ(b->Waiting(), 2);
  for (int i = 0; i < 3; i++) {
    auto again = b->Next(50ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Height, 1001);
    b->Keep();
  }
  EXPECT_EQ(Drain(*b), (std::vector<int64_t>{1, 2}));
  b->Stop(1s);
}

// Stop leaves the kept row, the queued rows and the filed rows not yet
// handed out in the file, in this order; rows offered after it are
// appended; the next backlog on the file hands them out first.
TEST_F(DetailBacklogTest, StopLeavesEveryRowForTheNextStart) {
  using V = std::vector<int64_t>;
  {
    auto b = Make(2);
    for (int i = 1; i <= 5; i++) b->Offer(Row(i));  // 1, 2 queued; 3, 4, 5 filed
    for (int i = 1; i <= 2; i++) {
      ASSERT_TRUE(b->Next(50ms));
      b->Done();
    }
    auto kept = b->Next(50ms);  // out of the file
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Height, 1003);
    b->Keep();
    b->Offer(Row(6));
    EXPECT_EQ(b->Stop(1s), 4);
    EXPECT_EQ(FileHeights(), (V{3, 4, 5, 6}));
    EXPECT_FALSE(b->Next(10ms));
    b->Offer(Row(7));  // after the stop: behind the others
    EXPECT_EQ(FileHeights(), (V{3, 4, 5, 6, 7}));
    EXPECT_EQ(b->Stop(1s), 5);
  }
  EXPECT_EQ(CountLines(Log(), "warn", "blk_detail rows left in recovery file"), 1);
  {
    auto b = Make(2);
    EXPECT_EQ(b->Open(), 5);
    b->Offer(Row(8));  // new rows wait behind the old ones
    EXPECT_EQ(queue_->size(), 0u);
    EXPECT_EQ(Drain(*b), (V{3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(b->Stop(1s), 0);
    EXPECT_FALSE(FileExists());
  }
  EXPECT_EQ(CountLines(Log(), "info", "blk_detail rows in recovery file at start"), 1);
  {
    // The kept row first, then the queue.
    auto b = Make(4);
    for (int i = 1; i <= 3; i++) b->Offer(Row(i));
    ASSERT_TRUE(b->Next(50ms));
    b->Keep();
    EXPECT_EQ(b->Stop(1s), 3);
    EXPECT_EQ(FileHeights(), (V{1, 2, 3}));
    EXPECT_EQ(queue_->size(), 0u);
  }
}

// Stop waits for the attempt in progress: a row written meanwhile is not
// left in the file.
TEST_F(DetailBacklogTest, StopWaitsForTheAttemptInProgress) {
  auto b = Make(4);
  b->Offer(Row(1));
  b->Offer(Row(2));
  ASSERT_TRUE(b->Next(50ms));
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    b->Done();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b->Stop(5s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  writer.join();
  EXPECT_EQ(FileHeights(), std::vector<int64_t>{2});
}

// Rows an earlier run left: a line cut short is closed before new rows
// are appended, and an unreadable line is logged and skipped.
TEST_F(DetailBacklogTest, OpenToleratesDamagedLines) {
  std::string good1 = Line(Row(1)), good2 = Line(Row(2));
  good2.pop_back();  // the last line lacks its newline
  dir_.Write("backlog.jsonl", good1 + "{\"Msg\":\n" + good2);
  auto b = Make(4);
  EXPECT_EQ(b->Open(), 3);
  b->Offer(Row(3));
  EXPECT_EQ(Drain(*b), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(CountLines(Log(), "error", "blk_detail recovery line unreadable"), 1);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(b->Open(), 0);  // nothing there
  b->Stop(1s);
}

}  // namespace
}  // namespace db
