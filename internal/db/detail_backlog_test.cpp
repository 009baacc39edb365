#include "internal/db/detail_backlog.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A backlog of its own (its own file, a small memory) beside the context
// the fixture makes for the "db" log.
class DetailBacklogTest : public testing::DbTest {
 protected:
  using V = std::vector<int64_t>;
  void SetUp() override {
    DbTest::SetUp();
    ctx_ = Init();
    ASSERT_TRUE(ctx_);
  }
  std::unique_ptr<DetailBacklog> Make(size_t memory_rows, const std::string& file = "backlog.jsonl") {
    auto b = std::make_unique<DetailBacklog>(dir_.File(file), ctx_->Logg, memory_rows);
    int64_t rows = 0;
    std::string err;
    EXPECT_TRUE(b->Open(&rows, &err)) << err;
    opened_ = rows;
    return b;
  }
  std::string path() const { return dir_.File("backlog.jsonl"); }
  std::string mark() const { return path() + ".pos"; }
  // The heights in a file, in order (-1 for unreadable lines).
  V Heights(const std::string& file) const {
    V out;
    std::ifstream f(file);
    for (std::string line; std::getline(f, line);) {
      BlkDetail_db_msg r;
      std::string err;
      out.push_back(ParseDetailRowLine(line, &r, &err) ? r.Height - 1000 : -1);
    }
    return out;
  }
  V FileHeights() const { return Heights(path()); }
  bool FileExists() const { return std::ifstream(path()).good(); }
  static V HeightsOf(const std::vector<BlkDetail_db_msg>& rows) {
    V out;
    for (const auto& r : rows) out.push_back(r.Height - 1000);
    return out;
  }
  // Takes every batch the backlog hands out (all written).
  V Drain(DetailBacklog& b) {
    V out;
    std::vector<BlkDetail_db_msg> rows;
    int64_t unclear = 0;
    while (b.Next(50ms, &rows, &unclear)) {
      for (int64_t h : HeightsOf(rows)) out.push_back(h);
      b.Done(rows.size());
      b.Compact();
    }
    return out;
  }
  // Files rows 1..n and ends the backlog as a killed process would.
  void LeaveFile(int n) {
    auto b = Make(4);
    std::vector<BlkDetail_db_msg> rows;
    int64_t unclear = 0;
    b->Offer(Row(1));
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    b->Keep(0);  // the database is away: rows go to the file
    for (int i = 2; i <= n; i++) b->Offer(Row(i));
    ASSERT_EQ(static_cast<int64_t>(FileHeights().size()), n);
  }
  std::shared_ptr<DbContext> ctx_;
  int64_t opened_ = 0;
};

// Rows wait in memory while the writer takes them; once memory is full
// they go to the file, and every new row behind them, until the file is
// written; then it is gone and rows wait in memory again.
TEST_F(DetailBacklogTest, FullMemoryFilesRowsInOrder) {
  auto b = Make(4);
  for (int i = 1; i <= 3; i++) b->Offer(Row(i));
  EXPECT_FALSE(FileExists());
  for (int i = 4; i <= 7; i++) b->Offer(Row(i));
  EXPECT_EQ(FileHeights(), (V{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(b->Waiting(), 7);
  EXPECT_EQ(Drain(*b), (V{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(FileExists());
  EXPECT_FALSE(std::ifstream(mark()).good());

  b->Offer(Row(8));
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(Drain(*b), V{8});
  auto log = Log();
  EXPECT_EQ(CountLines(log, "warn", "blk_detail rows in recovery file"), 1);
  EXPECT_EQ(CountLines(log, "info", "blk_detail rows replayed from recovery file"), 1);
  EXPECT_EQ(b->Stop(1s, 1s), 0);
  EXPECT_FALSE(FileExists());
}

// Batches hold at most kBatchRows, in order; Done of a part leaves the
// rest as the batch.
TEST_F(DetailBacklogTest, BatchesInOrder) {
  auto b = Make(DetailBacklog::kMemoryRows);
  const int n = static_cast<int>(DetailBacklog::kBatchRows) + 5;
  for (int i = 1; i <= n; i++) b->Offer(Row(i));
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = -1;
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  EXPECT_EQ(rows.size(), DetailBacklog::kBatchRows);
  EXPECT_EQ(unclear, 0);
  b->Done(10);
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  EXPECT_EQ(rows.size(), DetailBacklog::kBatchRows - 10);
  EXPECT_EQ(rows.front().Height, 1011);
  b->Done(rows.size());
  EXPECT_EQ(Drain(*b), (V{n - 4, n - 3, n - 2, n - 1, n}));
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

// The database could not take the batch: it and the rows in memory go to
// the file at once, and every later row behind them. Without that, rows
// reach the file within about a second all the same: an attempt that has
// not returned, or rows that simply waited, and no further row offered.
TEST_F(DetailBacklogTest, RowsGoToTheFileOnceTheDatabaseCannotTakeThem) {
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  {
    auto b = Make(8);
    for (int i = 1; i <= 2; i++) b->Offer(Row(i));
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    b->Offer(Row(3));
    EXPECT_FALSE(FileExists());
    b->Keep(0);
    EXPECT_EQ(FileHeights(), (V{1, 2, 3}));
    b->Offer(Row(4));
    EXPECT_EQ(FileHeights(), (V{1, 2, 3, 4}));
    EXPECT_EQ(Drain(*b), (V{1, 2, 3, 4}));
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
  {
    auto b = Make(8);
    b->Offer(Row(1));
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));  // an attempt that hangs
    b->Offer(Row(2));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(FileHeights(), (V{1, 2}));
    b->Done(1);  // it did write row 1 in the end
    EXPECT_EQ(Drain(*b), V{2});
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
  {
    auto b = Make(8);
    b->Offer(Row(1));  // no writer at all
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(FileHeights(), V{1});
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
}

// A process that ends without Stop (killed) leaves the mark on the first
// row not written: the next start hands out none before it, with the rows
// of an attempt under way (or one whose outcome was not known) to be
// looked up first.
TEST_F(DetailBacklogTest, KilledProcessReplaysFromTheFirstRowNotWritten) {
  struct Case {
    const char* name;
    bool kept;          // the attempt at rows 3.. ended before the kill
    int64_t maybe;      // ... with so many rows maybe written
    int64_t want;       // rows handed out as maybe written
  };
  for (Case c : {Case{"attempt under way", false, 0, 3}, Case{"refused", true, 0, 0},
                 Case{"unclear", true, 2, 2}}) {
    SCOPED_TRACE(c.name);
    LeaveFile(5);
    {
      auto b = Make(4);
      std::vector<BlkDetail_db_msg> rows;
      int64_t unclear = 0;
      ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
      b->Done(2);
      ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
      EXPECT_EQ(HeightsOf(rows), (V{3, 4, 5}));
      if (c.kept) b->Keep(c.maybe);
    }  // no Stop
    EXPECT_EQ(FileHeights(), (V{1, 2, 3, 4, 5}));
    auto b = Make(4);
    EXPECT_EQ(opened_, 3);
    std::vector<BlkDetail_db_msg> rows;
    int64_t unclear = -1;
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(HeightsOf(rows), (V{3, 4, 5}));
    EXPECT_EQ(unclear, c.want);
    b->Done(rows.size());
    EXPECT_TRUE(Drain(*b).empty());
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
}

// Unclear rows are looked up: those up to the last one in the table are
// skipped, the rest written. A lost mark makes every row of the file
// unclear, past the first batch too, and says so.
TEST_F(DetailBacklogTest, UnclearRowsUpToTheLastFoundAreSkipped) {
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  {
    LeaveFile(5);
    { auto b = Make(4); }  // killed during nothing: the mark says row 1
    ASSERT_EQ(std::remove(mark().c_str()), 0);
    auto b = Make(4);
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(unclear, 5);
    EXPECT_EQ(CountLines(Log(), "warn", "blk_detail recovery mark missing", mark()), 1);
    EXPECT_EQ(b->SkipWritten([](const BlkDetail_db_msg& r) { return r.Height <= 1003; }), 3);
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(HeightsOf(rows), (V{4, 5}));
    EXPECT_EQ(unclear, 0);
    b->Done(2);
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
  {
    const int n = 2500;
    std::string text;
    for (int i = 1; i <= n; i++) ASSERT_TRUE(AppendDetailRowLine(text, Row(i)));
    dir_.Write("backlog.jsonl", text);
    auto b = Make(4);
    EXPECT_EQ(opened_, n);
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(unclear, n);
    // Only the newest rows are known: the last one found counts.
    EXPECT_EQ(b->SkipWritten([](const BlkDetail_db_msg& r) {
      return r.Height > 1000 + 1500 && r.Height <= 1000 + 1700;
    }), 1700);
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(rows.front().Height, 1000 + 1701);
    EXPECT_EQ(unclear, 0);
    EXPECT_EQ(Drain(*b).size(), static_cast<size_t>(n - 1700));
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
  {
    // An unclear batch only in memory: found, or not.
    auto b = Make(8);
    for (int i = 1; i <= 3; i++) b->Offer(Row(i));
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    b->Keep(3);
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(unclear, 3);
    EXPECT_EQ(b->SkipWritten([](const BlkDetail_db_msg&) { return false; }), 0);
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    EXPECT_EQ(HeightsOf(rows), (V{1, 2, 3}));
    EXPECT_EQ(unclear, 0);
    b->Done(3);
    EXPECT_EQ(b->Stop(1s, 1s), 0);
  }
}

// Stop leaves the batch, the file's rows and the rows in memory in the
// file, in this order; rows offered after it are appended; the next
// backlog on the file hands them out first.
TEST_F(DetailBacklogTest, StopLeavesEveryRowForTheNextStart) {
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  {
    auto b = Make(8);
    for (int i = 1; i <= 3; i++) b->Offer(Row(i));
    ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
    b->Done(1);
    b->Offer(Row(4));
    EXPECT_EQ(b->Stop(1s, 50ms), 0);
    EXPECT_EQ(FileHeights(), (V{2, 3, 4}));
    EXPECT_FALSE(b->Next(10ms, &rows, &unclear));
    EXPECT_TRUE(b->Offer(Row(5)));  // after the stop: behind the others
    EXPECT_EQ(FileHeights(), (V{2, 3, 4, 5}));
  }
  EXPECT_EQ(CountLines(Log(), "warn", "blk_detail rows left in recovery file"), 1);
  {
    auto b = Make(8);
    EXPECT_EQ(opened_, 4);
    b->Offer(Row(6));  // new rows wait behind the old ones
    EXPECT_EQ(Drain(*b), (V{2, 3, 4, 5, 6}));
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(b->Stop(1s, 1s), 0);
    EXPECT_FALSE(FileExists());
  }
  EXPECT_EQ(CountLines(Log(), "info", "blk_detail rows in recovery file at start"), 1);
}

// Stop waits for the attempt in progress when its rows are not in the
// file: rows written meanwhile are not left behind, nor counted lost.
TEST_F(DetailBacklogTest, StopWaitsForAnAttemptItCannotFile) {
  auto b = Make(4, "no/such/dir/backlog.jsonl");  // a file that cannot be made
  b->Offer(Row(1));
  b->Offer(Row(2));
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    b->Done(rows.size());
  });
  EXPECT_EQ(b->Stop(100ms, 5s), 0);
  writer.join();
  EXPECT_EQ(b->Lost(), 0);
}

// Neither the file nor the database takes rows: rows wait in memory
// without holding anyone up, the file is tried once a second, its error
// logged at most once a second; once memory is full Offer waits for room;
// a stop that cannot keep its rows says how many and counts them lost.
TEST_F(DetailBacklogTest, FileThatCannotBeWritten) {
  auto b = Make(4, "no/such/dir/backlog.jsonl");
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  b->Offer(Row(1));
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  b->Keep(0);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 2; i <= 3; i++) EXPECT_TRUE(b->Offer(Row(i)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  std::atomic<bool> offered{false};
  std::thread late([&] {
    EXPECT_TRUE(b->Offer(Row(4)));  // memory is full: waits
    EXPECT_TRUE(b->Offer(Row(5)));
    offered = true;
  });
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(offered.load());
  EXPECT_LE(CountLines(Log(), "error", "blk_detail recovery file err"), 3);
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  b->Done(rows.size());  // the database took the batch: room
  late.join();
  EXPECT_TRUE(offered.load());
  EXPECT_EQ(b->Stop(300ms, 100ms), 4);
  EXPECT_EQ(b->Lost(), 4);
  EXPECT_EQ(CountLines(Log(), "error", "blk_detail rows lost"), 1);
  EXPECT_FALSE(b->Offer(Row(6)));  // after the stop, nowhere to go
  EXPECT_EQ(b->Lost(), 5);
}

// Rows refused for their own content go to the file of rows given up,
// counted; the rows behind them go on.
TEST_F(DetailBacklogTest, GivenUpRowsGoToTheirOwnFile) {
  auto b = Make(8);
  for (int i = 1; i <= 3; i++) b->Offer(Row(i));
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  b->Done(1);
  b->GiveUp(1);
  EXPECT_EQ(Drain(*b), V{3});
  EXPECT_EQ(Heights(dir_.File(kBlkDetailRejectedFile)), V{2});
  EXPECT_EQ(CountLines(Log(), "warn", "blk_detail rows rejected"), 1);
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

// A row whose difficulty is not a finite number can be neither filed nor
// written: it is given up at once, whether the database takes rows or not,
// with the difficulty as null in the file of rows given up, and counted.
TEST_F(DetailBacklogTest, RowWithADifficultyThatIsNotANumberIsGivenUp) {
  auto b = Make(8);
  BlkDetail_db_msg nan = Row(2), inf = Row(5);
  nan.Miner_diff = std::numeric_limits<double>::quiet_NaN();
  inf.Pool_diff = -std::numeric_limits<double>::infinity();
  for (const BlkDetail_db_msg& r : {Row(1), nan, Row(3)}) EXPECT_TRUE(b->Offer(r));
  EXPECT_EQ(Drain(*b), (V{1, 3}));
  b->Offer(Row(4));
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = 0;
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  b->Keep(0);  // the database is away: rows go to the file
  EXPECT_TRUE(b->Offer(inf));
  b->Offer(Row(6));
  EXPECT_EQ(FileHeights(), (V{4, 6}));
  EXPECT_EQ(Drain(*b), (V{4, 6}));

  EXPECT_EQ(Heights(dir_.File(kBlkDetailRejectedFile)), (V{2, 5}));
  std::ifstream f(dir_.File(kBlkDetailRejectedFile));
  std::string first, second;
  std::getline(f, first);
  std::getline(f, second);
  EXPECT_NE(first.find("\"Miner_diff\":null,\"Pool_diff\":1,"), std::string::npos) << first;
  EXPECT_NE(second.find("\"Miner_diff\":16,\"Pool_diff\":null,"), std::string::npos) << second;
  const auto log = Log();
  EXPECT_EQ(CountLines(log, "warn", "blk_detail rows rejected"), 2);
  EXPECT_EQ(b->Lost(), 0);
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

// The file shrinks as it drains, and its mark still holds after a cut: a
// kill then replays from the first row not written.
TEST_F(DetailBacklogTest, FileShrinksAsItDrains) {
  const int n = 12000;  // about 3 MiB
  {
    std::string text;
    for (int i = 1; i <= n; i++) ASSERT_TRUE(AppendDetailRowLine(text, Row(i)));
    dir_.Write("backlog.jsonl", text);
  }
  const auto size = [&] {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_size : -1;
  };
  const off_t full = size();
  int written = 0;
  {
    auto b = Make(8);
    ASSERT_TRUE(b->SkipWritten([](const BlkDetail_db_msg&) { return false; }) == 0);
    std::vector<BlkDetail_db_msg> rows;
    int64_t unclear = 0;
    while (size() >= full && b->Next(50ms, &rows, &unclear)) {
      b->Done(rows.size());
      written += static_cast<int>(rows.size());
      b->Compact();
    }
    ASSERT_LT(size(), full);
    EXPECT_LT(written, n);
  }  // killed
  auto b = Make(8);
  EXPECT_EQ(opened_, n - written);
  std::vector<BlkDetail_db_msg> rows;
  int64_t unclear = -1;
  ASSERT_TRUE(b->Next(50ms, &rows, &unclear));
  EXPECT_EQ(rows.front().Height, 1000 + written + 1);
  EXPECT_EQ(unclear, 0);
  b->Done(rows.size());
  EXPECT_EQ(static_cast<int>(Drain(*b).size() + rows.size()) + written, n);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

// Rows an earlier run left: a line cut short is closed before new rows
// are appended, and an unreadable line is logged and given up.
TEST_F(DetailBacklogTest, OpenToleratesDamagedLines) {
  std::string good1 = Line(Row(1)), good2 = Line(Row(2));
  good2.pop_back();  // the last line lacks its newline
  dir_.Write("backlog.jsonl", good1 + "{\"Msg\":\n" + good2);
  dir_.Write("backlog.jsonl.pos", "");  // unreadable: as if lost
  auto b = Make(4);
  EXPECT_EQ(opened_, 3);
  EXPECT_EQ(b->SkipWritten([](const BlkDetail_db_msg&) { return false; }), 0);
  b->Offer(Row(3));
  EXPECT_EQ(Drain(*b), (V{1, 2, 3}));
  EXPECT_EQ(CountLines(Log(), "error", "blk_detail recovery line unreadable"), 1);
  EXPECT_EQ(Heights(dir_.File(kBlkDetailRejectedFile)), V{-1});
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(b->Stop(1s, 1s), 0);
}

// A file that exists but cannot be opened stops the start; its mark stays.
TEST_F(DetailBacklogTest, FileThatCannotBeOpenedIsNotTouched) {
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  dir_.Write("backlog.jsonl.pos", "00000000000000000001 00000000000000000000 0\n");
  DetailBacklog b(path(), ctx_->Logg);
  int64_t rows = 0;
  std::string err;
  EXPECT_FALSE(b.Open(&rows, &err));
  EXPECT_NE(err.find(path() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(std::strerror(EISDIR)), std::string::npos) << err;
  EXPECT_TRUE(std::ifstream(mark()).good());
}

}  // namespace
}  // namespace db
