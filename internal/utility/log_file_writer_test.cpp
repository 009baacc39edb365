#include "internal/utility/log_file_writer.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/log_cleanup.h"
#include "internal/utility/log_testutil.h"
#include "internal/utility/rotating_writer.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

using testutil::ListDir;
using testutil::OpenDescriptors;
using testutil::SplitLines;

constexpr int64_t kMB = 1048576;

LogFileWriter::Options Limits(size_t open_files, size_t queued_bytes) {
  LogFileWriter::Options o;
  o.max_open_files = open_files;
  o.max_queued_bytes = queued_bytes;
  return o;
}

std::string Numbered(const std::string& who, int n) {
  return who + " line " + std::to_string(n) + "\n";
}

// Lines of many files, written in turns as a job fan-out writes them,
// arrive complete and in order, while the writer never holds more
// descriptors than it may and none once the files are closed.
TEST(LogFileWriter, ManyFilesCompleteOrderedWithinTheDescriptorBound) {
  testenv::TempDir dir;
  const size_t before = OpenDescriptors();
  constexpr size_t kOpen = 64;
  constexpr int kFiles = 3000, kLines = 5;
  LogFileWriter w(Limits(kOpen, 64u << 20));
  std::vector<std::shared_ptr<LogFile>> files;
  for (int i = 0; i < kFiles; i++)
    files.push_back(w.Open(dir.File("m" + std::to_string(i) + ".log"), LogRotateConfig{}));
  size_t most = 0;
  for (int n = 0; n < kLines; n++) {
    for (int i = 0; i < kFiles; i++) ASSERT_TRUE(files[i]->Write(Numbered("m" + std::to_string(i), n)));
    most = std::max(most, OpenDescriptors());
  }
  w.Flush();
  most = std::max(most, OpenDescriptors());
  EXPECT_LE(w.PeakOpenFiles(), kOpen);
  EXPECT_LE(most, before + kOpen);
  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_EQ(w.Failed(), 0u);
  for (int i = 0; i < kFiles; i++) {
    std::string want;
    for (int n = 0; n < kLines; n++) want += Numbered("m" + std::to_string(i), n);
    ASSERT_EQ(dir.Read("m" + std::to_string(i) + ".log"), want) << i;
  }
  files.clear();
  w.Flush();
  EXPECT_EQ(w.OpenFiles(), 0u);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The files of a writer that has room for one descriptor, written in
// turns so each line reopens its file, rotate at the same lines and keep
// the same content as a RotatingWriter given those lines.
TEST(LogFileWriter, RotatesWhereARotatingWriterDoes) {
  testenv::TempDir ref, got;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  std::vector<std::string> lines;
  for (int64_t total = 0, i = 0; total < 3 * kMB; i++) {
    lines.push_back(std::to_string(i) + std::string(static_cast<size_t>(100 + i % 900), 'x') + "\n");
    total += static_cast<int64_t>(lines.back().size());
  }
  {
    RotatingWriter a(ref.File("a.log"), cfg);
    ASSERT_TRUE(a.Open(nullptr));
    for (const auto& l : lines) ASSERT_TRUE(a.Write(l));
  }
  {
    LogFileWriter w(Limits(1, 64u << 20));
    auto a = w.Open(got.File("a.log"), cfg);
    auto b = w.Open(got.File("b.log"), LogRotateConfig{});
    for (const auto& l : lines) {
      ASSERT_TRUE(a->Write(l));
      ASSERT_TRUE(b->Write("b\n"));
    }
    w.Flush();
    EXPECT_EQ(w.PeakOpenFiles(), 1u);
  }
  // Backup names differ only in their times; read the files oldest first.
  auto contents = [](const testenv::TempDir& d) {
    std::vector<std::string> out;
    for (const auto& n : ListDir(d.path())) {
      if (n.rfind("a-", 0) == 0) {
        EXPECT_EQ(n.size(), std::string("a-2026-12-16T04-05-06.789.log").size()) << n;
        out.push_back(d.Read(n));
      }
    }
    out.push_back(d.Read("a.log"));
    return out;
  };
  std::vector<std::string> want = contents(ref);
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(contents(got), want);
  EXPECT_EQ(got.Read("b.log").size(), 2 * lines.size());
}

// Two handles of one path (a miner that reconnects while its earlier
// connection still ends) write one file with one size count: it rotates
// at the limit and no line lands in a backup after its rotation.
TEST(LogFileWriter, HandlesOfOnePathShareTheFile) {
  testenv::TempDir dir;
  LogRotateConfig cfg;
  cfg.MaxSize = 1;
  LogFileWriter w(Limits(8, 64u << 20));
  auto first = w.Open(dir.File("abc_rig1_0.log"), cfg);
  auto second = w.Open(dir.File("abc_rig1_0.log"), cfg);
  const std::string pad(1000, 'p');
  std::string all;
  for (int n = 0; n < 2500; n++) {
    auto& h = n % 2 == 0 ? first : second;
    std::string l = std::to_string(n) + pad + "\n";
    ASSERT_TRUE(h->Write(l));
    all += l;
  }
  w.Flush();
  EXPECT_EQ(w.OpenFiles(), 1u);
  first->Close();
  ASSERT_TRUE(second->Write("after\n"));
  all += "after\n";
  w.Flush();
  std::string joined;
  for (const auto& n : ListDir(dir.path())) {
    if (n == "abc_rig1_0.log") continue;
    std::string part = dir.Read(n);
    EXPECT_LE(static_cast<int64_t>(part.size()), kMB) << n;
    joined += part;
  }
  joined += dir.Read("abc_rig1_0.log");
  EXPECT_EQ(joined, all);
}

// A writer stuck on one file (a FIFO nobody reads) drops lines once its
// queue is full; the caller is never held, every refused line is counted
// and reported, and the lines it took arrive in order when it gets going.
TEST(LogFileWriter, StalledWriterDropsCountsAndReports) {
  testenv::TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("stuck.log").c_str(), 0600), 0);
  std::mutex mu;
  std::vector<LogFileWriter::Report> reports;
  auto w = std::make_unique<LogFileWriter>(Limits(8, 64 * 1024));
  w->SetReporter([&](const LogFileWriter::Report& r) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(r);
  });
  auto stuck = w->Open(dir.File("stuck.log"), LogRotateConfig{});
  auto other = w->Open(dir.File("other.log"), LogRotateConfig{});
  // The thread may take a first batch late, so the lines taken need not
  // be the first ones.
  std::string want;
  int accepted = 0, refused = 0;
  for (int n = 0; n < 5000; n++) {
    if (other->Write(Numbered("other", n))) {
      want += Numbered("other", n);
      accepted++;
    } else {
      refused++;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(w->Dropped(), static_cast<uint64_t>(refused));

  // A reader lets the thread's open return.
  int reader = ::open(dir.File("stuck.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  w->Flush();
  w.reset();
  ::close(reader);

  EXPECT_EQ(dir.Read("other.log"), want);
  uint64_t reported = 0, total = 0;
  for (const auto& r : reports) {
    reported += r.dropped;
    total = std::max(total, r.dropped_total);
    EXPECT_EQ(r.failed, 0u);
  }
  EXPECT_EQ(reported, static_cast<uint64_t>(refused));
  EXPECT_EQ(total, static_cast<uint64_t>(refused));
}

// A file that cannot be opened is reported with its error; its lines are
// taken but counted as not written.
TEST(LogFileWriter, OpenFailureIsReportedAndItsLinesCountAsFailed) {
  testenv::TempDir dir;
  std::mutex mu;
  std::vector<LogFileWriter::Report> reports;
  {
    LogFileWriter w(Limits(8, 1 << 20));
    w.SetReporter([&](const LogFileWriter::Report& r) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(r);
    });
    auto f = w.Open(dir.File("missing/x.log"), LogRotateConfig{});
    EXPECT_TRUE(f->Write("a\n"));
    EXPECT_TRUE(f->Write("b\n"));
    w.Flush();
    EXPECT_EQ(w.Failed(), 2u);
  }
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].error, "open " + dir.File("missing/x.log") + ": No such file or directory");
  EXPECT_EQ(reports.back().failed_total, 2u);
  EXPECT_EQ(reports.back().dropped_total, 0u);
}

// Lines queued before a Close, and everything queued when the writer
// ends, still reach their files; later lines are refused.
TEST(LogFileWriter, CloseAndStopWriteEverythingQueued) {
  testenv::TempDir dir;
  std::shared_ptr<LogFile> b;
  {
    LogFileWriter w(Limits(4, 64u << 20));
    auto a = w.Open(dir.File("a.log"), LogRotateConfig{});
    b = w.Open(dir.File("b.log"), LogRotateConfig{});
    for (int n = 0; n < 20000; n++) {
      ASSERT_TRUE(a->Write(Numbered("a", n)));
      if (n % 1000 == 0) {
        ASSERT_TRUE(b->Write(Numbered("b", n)));
      }
    }
    a->Close();
    a->Close();
    EXPECT_FALSE(a->Write("late\n"));
  }
  EXPECT_FALSE(b->Write("after the writer\n"));
  b->Close();
  std::vector<std::string> a_lines = SplitLines(dir.Read("a.log"));
  ASSERT_EQ(a_lines.size(), 20000u);
  EXPECT_EQ(a_lines.back(), "a line 19999");
  EXPECT_EQ(SplitLines(dir.Read("b.log")).size(), 20u);
}

// A line far longer than the others (an "alph" notify with a large
// transaction blob) reaches its file whole, between its neighbours.
TEST(LogFileWriter, LongLineArrivesWhole) {
  testenv::TempDir dir;
  LogFileWriter w(Limits(4, 64u << 20));
  auto f = w.Open(dir.File("big.log"), LogRotateConfig{});
  const std::string big = std::string(300 * 1024, 'x') + "\n";
  std::string want;
  for (int n = 0; n < 3000; n++) {
    const std::string line = n == 1000 ? big : Numbered("m", n);
    ASSERT_TRUE(f->Write(line));
    want += line;
  }
  w.Flush();
  EXPECT_EQ(dir.Read("big.log"), want);
}

// Files without a line for the idle time (miners that went quiet or
// linger after their connection ended) give their descriptors back and
// take later lines where they left off.
TEST(LogFileWriter, IdleFilesGiveTheirDescriptorsBack) {
  testenv::TempDir dir;
  const size_t before = OpenDescriptors();
  LogFileWriter::Options o = Limits(64, 1 << 20);
  o.idle_release = std::chrono::milliseconds(200);
  LogFileWriter w(o);
  std::vector<std::shared_ptr<LogFile>> files;
  for (int i = 0; i < 20; i++) {
    files.push_back(w.Open(dir.File("m" + std::to_string(i) + ".log"), LogRotateConfig{}));
    ASSERT_TRUE(files.back()->Write("a\n"));
  }
  w.Flush();
  EXPECT_EQ(w.PeakOpenFiles(), 20u);
  for (int i = 0; i < 500 && w.OpenFiles() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.OpenFiles(), 0u);
  EXPECT_EQ(OpenDescriptors(), before);
  for (auto& f : files) ASSERT_TRUE(f->Write("b\n"));
  w.Flush();
  for (int i = 0; i < 20; i++) EXPECT_EQ(dir.Read("m" + std::to_string(i) + ".log"), "a\nb\n");
}

// Holds the writer's thread in the formatter of the line "gate\n" until
// released, so that everything queued meanwhile makes one batch.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;

  void Enter() {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

Gate* g_gate = nullptr;

void GatedFormat(std::string& out, std::string_view text, LogFileWriter::TimePoint) {
  if (text == "gate\n" && g_gate != nullptr) g_gate->Enter();
  out.append(text);
}

// Opens of the files in a folder seen since the last call, by file name.
std::map<std::string, int> OpensSeen(int inotify_fd) {
  std::map<std::string, int> seen;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return seen;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_OPEN) != 0 && ev->len > 0) seen[ev->name]++;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// Many more files than descriptors, taking turns line by line within one
// batch as a job fan-out writes them: each file is opened once for the
// batch, not once per line, and keeps its lines in order.
TEST(LogFileWriter, FilesTakingTurnsInABatchAreOpenedOncePerBatch) {
  testenv::TempDir dir;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
  constexpr int kFiles = 40, kLines = 5;
  Gate gate;
  g_gate = &gate;
  LogFileWriter::Options o = Limits(4, 1 << 20);
  o.format = &GatedFormat;
  {
    LogFileWriter w(o);
    struct Releaser {
      Gate& g;
      ~Releaser() { g.Release(); }
    } releaser{gate};
    auto held = w.Open(dir.File("gate.log"), LogRotateConfig{});
    std::vector<std::shared_ptr<LogFile>> files;
    for (int i = 0; i < kFiles; i++)
      files.push_back(w.Open(dir.File("m" + std::to_string(i) + ".log"), LogRotateConfig{}));
    ASSERT_TRUE(held->Write("gate\n"));
    gate.AwaitEntered();
    OpensSeen(watch);  // those of the opens
    auto first = w.Open(dir.File("r.log"), LogRotateConfig{});
    for (int n = 0; n < kLines; n++) {
      for (int i = 0; i < kFiles; i++) ASSERT_TRUE(files[i]->Write(Numbered("m" + std::to_string(i), n)));
      // A path closed and opened again within the batch keeps its order.
      if (n == 1) {
        ASSERT_TRUE(first->Write("one\n"));
        first->Close();
        first = w.Open(dir.File("r.log"), LogRotateConfig{});
        ASSERT_TRUE(first->Write("two\n"));
      }
    }
    gate.Release();
    w.Flush();
    const std::map<std::string, int> opens = OpensSeen(watch);
    for (int i = 0; i < kFiles; i++) {
      const std::string name = "m" + std::to_string(i) + ".log";
      auto it = opens.find(name);
      EXPECT_EQ(it == opens.end() ? 0 : it->second, 1) << name;
      std::string want;
      for (int n = 0; n < kLines; n++) want += Numbered("m" + std::to_string(i), n);
      EXPECT_EQ(dir.Read(name), want) << name;
    }
    EXPECT_EQ(dir.Read("r.log"), "one\ntwo\n");
    EXPECT_LE(w.PeakOpenFiles(), 4u);
    EXPECT_EQ(w.Failed(), 0u);
  }
  g_gate = nullptr;
  ::close(watch);
}

// Many logs opened in one folder, each with backups an earlier run left,
// are all cleaned up by at most two scans of the folder, not one per log.
TEST(LogFileWriter, OpensInOneFolderShareItsCleanupScans) {
  testenv::TempDir dir;
  constexpr int kLogs = 1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int i = 0; i < kLogs; i++) {
    for (int h = 1; h <= 3; h++) {
      std::string full = RotatingWriter::BackupName(dir.File("m" + std::to_string(i) + ".log"),
                                                    now - h * 3600 * 1000);
      dir.Write(full.substr(full.rfind('/') + 1), "old\n");
    }
  }
  LogRotateConfig cfg;
  cfg.MaxBackups = 2;
  cfg.Compress = true;
  log_cleanup::WaitIdle();
  const uint64_t scans = log_cleanup::FolderScans();
  {
    LogFileWriter w(Limits(16, 1 << 20));
    std::vector<std::shared_ptr<LogFile>> files;
    for (int i = 0; i < kLogs; i++) files.push_back(w.Open(dir.File("m" + std::to_string(i) + ".log"), cfg));
    w.Flush();
  }
  log_cleanup::WaitIdle();
  EXPECT_GE(log_cleanup::FolderScans() - scans, 1u);
  EXPECT_LE(log_cleanup::FolderScans() - scans, 2u);
  std::vector<std::string> names = ListDir(dir.path());
  EXPECT_EQ(names.size(), static_cast<size_t>(3 * kLogs));
  size_t gz = 0;
  for (const auto& n : names) gz += n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0;
  EXPECT_EQ(gz, static_cast<size_t>(2 * kLogs));
}

}  // namespace
}  // namespace utility
