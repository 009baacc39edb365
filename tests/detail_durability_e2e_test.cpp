// What of the block-detail recovery file reaches the disk, and when, seen
// in the real server's system calls (strace attached to it) against a
// private MariaDB: rows filed during an outage are synced within about a
// second, the file at most once a second, and the folder once the file is
// made; during a replay the mark is on disk before each statement it
// guards is sent, and the folder is synced after the file is cut down and
// renamed. A power loss then costs at most the rows of the last second and
// doubles none.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nexa_outage.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/server_fixture.h"
#include "tests/support/stratum_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testenv::ServerFixture;
using testenv::StratumConn;

constexpr const char* kRecoveryFile = "blk_detail_recovery.jsonl";

// strace attached to every thread of a running process, writing the
// given calls with their times and the paths of their descriptors.
class Strace {
 public:
  Strace(pid_t pid, std::string out) : target_(pid), out_(std::move(out)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string p = std::to_string(target_);
      ::execlp("strace", "strace", "-f", "-qq", "-ttt", "-y", "-s", "48", "-e",
               "trace=openat,write,pwrite64,fdatasync,fsync,sendto,rename,renameat,renameat2",
               "-o", out_.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Strace() { Detach(); }
  Strace(const Strace&) = delete;
  Strace& operator=(const Strace&) = delete;

  // True once every thread of the process is traced.
  bool WaitAttached(Clock::duration timeout) const {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (AllTraced()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Ends tracing; the process goes on.
  void Detach() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // The lines written, once detached.
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    std::ifstream in(out_);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

 private:
  bool AllTraced() const {
    const std::string dir = "/proc/" + std::to_string(target_) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool all = true;
    int tasks = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++tasks;
      std::ifstream st(dir + "/" + e->d_name + "/status");
      std::string line;
      bool traced = false;
      while (std::getline(st, line))
        if (line.rfind("TracerPid:", 0) == 0) traced = std::atoi(line.c_str() + 10) == pid_;
      all = all && traced;
    }
    ::closedir(d);
    return all && tasks > 0;
  }

  pid_t target_;
  std::string out_;
  pid_t pid_ = -1;
};

// One traced call: its thread, its start in seconds, its name and the path
// of its first argument's descriptor ("" when it has none).
struct Call {
  long tid = 0;
  double at = 0;
  std::string name;
  std::string path;
  std::string line;
};

// The calls of a trace, in the order they were made; the second half of a
// call interrupted by another thread's is left out.
std::vector<Call> Calls(const std::vector<std::string>& lines) {
  std::vector<Call> calls;
  for (const std::string& l : lines) {
    Call c;
    char* end = nullptr;
    c.tid = std::strtol(l.c_str(), &end, 10);
    c.at = std::strtod(end, &end);
    std::string rest(end);
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.rfind("<...", 0) == 0 || rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0)
      continue;
    const size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    c.name = rest.substr(0, paren);
    const size_t lt = rest.find('<', paren);
    const size_t comma = rest.find_first_of(",)", paren);
    if (lt != std::string::npos && lt < comma) c.path = rest.substr(lt + 1, rest.find('>', lt) - lt - 1);
    c.line = rest;
    calls.push_back(std::move(c));
  }
  return calls;
}

class DetailDurabilityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    std::string err;
    ASSERT_TRUE(db_.Start(&err)) << err;
    f_ = testenv::OutageServer(POOL_SERVER_BIN, db_);
    char* real = ::realpath(f_->dir().path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    folder_ = real;
    ::free(real);
    file_ = folder_ + "/" + kRecoveryFile;
  }

  void TearDown() override {
    if (!f_) return;
    if (f_->Running()) {
      f_->Signal(SIGTERM);
      if (f_->Wait(60s) < 0) f_->Signal(SIGKILL);
      f_->Wait(10s);
    }
    EXPECT_EQ(testenv::SanitizerReport(*f_), "");
    std::string e;
    if (!db_.running()) {
      EXPECT_TRUE(db_.Start(&e)) << e;  // the fixture drops its databases
    }
    f_.reset();
  }

  // strace on the server; null when it cannot trace here (no ptrace).
  std::unique_ptr<Strace> Attach() {
    auto s = std::make_unique<Strace>(f_->pid(), f_->dir().File("trace.txt"));
    if (!s->WaitAttached(20s)) return nullptr;
    return s;
  }

  // One share from every miner; waits for every answer.
  void Round() {
    const int id = 10 + round_;
    for (size_t i = 0; i < miners_.size(); i++) {
      const std::string nonce = testenv::OutageNonce(i, round_, 1);
      EXPECT_TRUE(miners_[i]->Send(
          testenv::SubmitLine("usr" + std::to_string(i), id, "00000000", nonce)));
    }
    for (size_t i = 0; i < miners_.size(); i++) {
      const bool ack = miners_[i]->ReadUntil(testenv::AckLine(id), 10s).has_value();
      EXPECT_TRUE(ack) << "miner " << i << " round " << round_;
      if (ack) acked_.push_back(testenv::OutageNonce(i, round_, 1));
    }
    ++round_;
  }

  // Every nonce has one row, within timeout.
  void ExpectOneRowEach(const std::vector<std::string>& nonces,
                        std::chrono::milliseconds timeout) const {
    testenv::ExpectOneRowEach(
        nonces, testenv::RowsByNonce(*f_, "nexa_blk_detail", nonces.size(), timeout));
  }

  testenv::PrivateMariaDb db_;
  std::unique_ptr<ServerFixture> f_;
  std::string folder_;
  std::string file_;
  std::vector<std::unique_ptr<StratumConn>> miners_;
  std::vector<std::string> acked_;
  int round_ = 0;
};

// The shares database killed under miners: the rows go to a new recovery
// file; each append is synced within about a second (the file at most once
// a second), and the folder is synced once the file is made.
TEST_F(DetailDurabilityE2E, RowsFiledDuringAnOutageReachTheDiskWithinASecond) {
  std::string err;
  ASSERT_TRUE(testenv::StartWithJob(*f_, &err)) << err;
  for (int i = 0; i < 10; i++) {
    miners_.push_back(testenv::AuthorizedMiner(*f_, "usr" + std::to_string(i)));
    ASSERT_TRUE(miners_.back());
  }
  Round();
  ExpectOneRowEach(acked_, 30s);

  db_.Kill();
  std::unique_ptr<Strace> trace = Attach();
  if (!trace) GTEST_SKIP() << "strace cannot attach to the server here";
  for (auto end = Clock::now() + 5s; Clock::now() < end && !HasFailure();) {
    Round();
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(6s);  // the last rows' sync
  trace->Detach();

  const std::vector<Call> calls = Calls(trace->Lines());
  double made = -1;
  std::vector<double> appends, syncs;
  // The threads that sync the file or its mark: the folder's syncs by
  // others (the difficulty log's SQLite file lies there too) do not count.
  std::set<long> ours;
  for (const Call& c : calls) {
    if (c.name == "openat" && c.line.find("\"" + file_ + "\"") != std::string::npos &&
        c.line.find("O_CREAT") != std::string::npos && made < 0)
      made = c.at;
    if (c.name == "write" && c.path == file_) appends.push_back(c.at);
    if (c.name == "fdatasync" && c.path == file_) syncs.push_back(c.at);
    if (c.name == "fdatasync" && (c.path == file_ || c.path == file_ + ".pos")) ours.insert(c.tid);
  }
  std::vector<double> folder_syncs;
  for (const Call& c : calls)
    if ((c.name == "fsync" || c.name == "fdatasync") && c.path == folder_ && ours.count(c.tid))
      folder_syncs.push_back(c.at);
  std::printf("%zu calls traced: %zu appends to the file, %zu syncs of it, %zu of the folder\n",
              calls.size(), appends.size(), syncs.size(), folder_syncs.size());
  ASSERT_GE(made, 0) << "the recovery file was not made while traced";
  ASSERT_FALSE(appends.empty());
  // Each append is on disk within about a second (5 s leave room for a
  // slow machine), by syncs at most once a second (half a second leaves
  // room for the scheduling of a slow one), not at every append.
  size_t late = 0;
  for (double t : appends) {
    auto it = std::lower_bound(syncs.begin(), syncs.end(), t);
    late += it == syncs.end() || *it - t > 5.0 ? 1 : 0;
  }
  EXPECT_EQ(late, 0u) << "of " << appends.size() << " appends not synced within 5 s";
  for (size_t i = 1; i < syncs.size(); i++)
    EXPECT_GE(syncs[i] - syncs[i - 1], 0.5) << "syncs " << i - 1 << " and " << i;
  auto folder_sync = std::lower_bound(folder_syncs.begin(), folder_syncs.end(), made);
  EXPECT_TRUE(folder_sync != folder_syncs.end() && *folder_sync - made <= 5.0)
      << "the folder was not synced after the file was made";

  ASSERT_TRUE(db_.Start(&err)) << err;
  ExpectOneRowEach(acked_, 60s);
}

// A replay of a file of 8,000 rows: before each INSERT the mark written
// last is on disk; the file, cut down as it drains, is renamed into place
// and the folder synced after.
TEST_F(DetailDurabilityE2E, ReplayMarkIsOnDiskBeforeEachBatchIsSent) {
  std::string text;
  std::vector<std::string> nonces;
  for (int i = 0; i < 8000; i++) {
    char nonce[40];
    std::snprintf(nonce, sizeof nonce, "%032x", 0xd0000 + i);
    nonces.push_back(nonce);
    text += "{\"Id\":0,\"Msg\":\"blk_detail\",\"MinerType\":\"nexa\",\"Date\":"
            "\"2024-05-01T12:00:00Z\",\"FromGroup\":0,\"ToGroup\":0,\"Height\":5000,\"Hash\":\"" +
            std::string(64, 'c') + "\",\"User\":\"replay\",\"Miner\":\"rig\",\"Index\":\"0\","
            "\"Success\":1,\"Miner_diff\":1,\"Pool_diff\":1,\"Nonce\":\"" + nonce +
            "\",\"SubIdx\":0}\n";
  }
  f_->dir().Write(kRecoveryFile, text);
  db_.Stop();
  ASSERT_TRUE(f_->Start());
  ASSERT_TRUE(f_->WaitLog("db", "\"blk_detail rows in recovery file at start\":8000", 30s))
      << f_->RawStderr();
  std::unique_ptr<Strace> trace = Attach();
  if (!trace) GTEST_SKIP() << "strace cannot attach to the server here";
  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  for (auto end = Clock::now() + 120s; ::access(file_.c_str(), F_OK) == 0 && Clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(::access(file_.c_str(), F_OK), 0) << "the file was not replayed";
  trace->Detach();

  const std::string mark = file_ + ".pos";
  size_t inserts = 0, unsynced_inserts = 0;
  bool mark_pending = false;
  int renames = 0, synced_renames = 0;
  long renamer = 0;  // the thread of a rename whose folder is not synced yet
  for (const Call& c : Calls(trace->Lines())) {
    if (c.name == "pwrite64" && c.path == mark) mark_pending = true;
    if (c.name == "fdatasync" && c.path == mark) mark_pending = false;
    if (c.name == "sendto" && c.line.find("INSERT INTO nexa_blk_detail") != std::string::npos) {
      ++inserts;
      unsynced_inserts += mark_pending ? 1 : 0;
    }
    if (c.name.rfind("rename", 0) == 0 && c.line.find(file_ + ".tmp\"") != std::string::npos &&
        c.line.find("= 0") != std::string::npos) {
      ++renames;
      renamer = c.tid;
    }
    if ((c.name == "fsync" || c.name == "fdatasync") && c.path == folder_ && c.tid == renamer) {
      ++synced_renames;
      renamer = 0;
    }
  }
  std::printf("%zu inserts, %zu sent before the mark was on disk; %d renames, %d synced\n",
              inserts, unsynced_inserts, renames, synced_renames);
  EXPECT_GE(inserts, 8u);
  EXPECT_EQ(unsynced_inserts, 0u);
  EXPECT_GE(renames, 1);
  EXPECT_EQ(synced_renames, renames);
  ExpectOneRowEach(nonces, 60s);
}

}  // namespace
