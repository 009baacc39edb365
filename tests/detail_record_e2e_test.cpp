// The block-detail record at its edges, with the real server program and a
// private MariaDB: database errors that say nothing against a row (table
// full, privilege removed) keep it, a row refused for its own content goes
// to the rejected-rows file; the look-up of an unclear batch reads a
// bounded number of rows, and the recovery file shrinks as it drains; rows
// reach the file within a second of a database that hangs, even on a quiet
// pool; a recovery file that cannot be opened stops the start and keeps
// its mark; a full disk during an outage neither stalls the answers nor
// lets a stop lose rows silently; a lost mark doubles no row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
constexpr const char* kMarkFile = "blk_detail_recovery.jsonl.pos";
constexpr const char* kRejectedFile = "blk_detail_rejected.jsonl";
constexpr const char* kLinePrefix =
    "{\"Id\":0,\"Msg\":\"blk_detail\",\"MinerType\":\"nexa\",\"Date\":\"";
const std::string kHeader = std::string(62, '1') + "ab";  // the job's header

std::string Submit(const std::string& user, int id, const std::string& nonce) {
  return testenv::SubmitLine(user, id, "00000000", nonce);
}
long long Ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A recovery-file line of a row with this nonce, in the form the server
// files its rows.
std::string FileLine(const std::string& nonce) {
  return std::string(kLinePrefix) +
         "2024-05-01T12:00:00Z\",\"FromGroup\":0,\"ToGroup\":0,\"Height\":5000,\"Hash\":\"" +
         kHeader + "\",\"User\":\"replay\",\"Miner\":\"rig\",\"Index\":\"0\",\"Success\":1,"
         "\"Miner_diff\":1,\"Pool_diff\":1,\"Nonce\":\"" + nonce + "\",\"SubIdx\":0}\n";
}
// The nonces of rows of a file made by FileLine.
std::vector<std::string> FileNonces(int first, int n) {
  std::vector<std::string> v;
  for (int i = first; i < first + n; i++) v.push_back(testenv::OutageNonce(0xfeed, i, 9));
  return v;
}

// The nonces of the rows in a file of recovery-file lines (each line once,
// in file order).
std::vector<std::string> NoncesOfFile(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> v;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("\"Nonce\":\"");
    if (at != std::string::npos) v.push_back(line.substr(at + 9, 32));
  }
  return v;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A client connection of the test's own, for polls quicker than the
// command-line client makes them.
class Client {
 public:
  Client() = default;
  ~Client() {
    if (m_) mysql_close(m_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(const testenv::PrivateMariaDb& db, const std::string& database) {
    m_ = mysql_init(nullptr);
    return m_ && mysql_real_connect(m_, db.host().c_str(), db.user().c_str(),
                                    db.password().c_str(), database.c_str(),
                                    static_cast<unsigned>(db.port()), nullptr, 0) != nullptr;
  }
  // The first column of the first row, as a number; nothing on an error.
  std::optional<long long> Number(const std::string& sql) {
    if (!m_ || mysql_query(m_, sql.c_str()) != 0) return std::nullopt;
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) return std::nullopt;
    std::optional<long long> v;
    if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) v = std::atoll(row[0]);
    mysql_free_result(res);
    return v;
  }

 private:
  MYSQL* m_ = nullptr;
};

// Miners submitting at a steady rate from a few threads, each share sent
// on its tick whatever became of the one before; records when each was
// sent and when its acknowledgement came. Runs until Stop.
class SteadyLoad {
 public:
  struct Share {
    std::string nonce;
    Clock::time_point sent;
    std::optional<Clock::time_point> acked;
  };

  // miners[i] is owned by the caller and must outlive the load; user(i)
  // is its user name.
  SteadyLoad(const std::vector<std::unique_ptr<StratumConn>>& miners,
             std::function<std::string(size_t)> user, Clock::duration every, size_t threads)
      : miners_(miners), user_(std::move(user)), every_(every), shares_(miners.size()) {
    for (size_t t = 0; t < threads; t++) workers_.emplace_back([this, t, threads] { Run(t, threads); });
  }
  ~SteadyLoad() { Stop(); }
  SteadyLoad(const SteadyLoad&) = delete;
  SteadyLoad& operator=(const SteadyLoad&) = delete;

  void Stop() {
    stop_ = true;
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  }
  // Every share of every miner; call after Stop.
  std::vector<Share> Shares() const {
    std::vector<Share> all;
    for (const auto& m : shares_) all.insert(all.end(), m.begin(), m.end());
    return all;
  }

 private:
  void Run(size_t t, size_t threads) {
    std::vector<size_t> mine;
    for (size_t i = t; i < miners_.size(); i += threads) mine.push_back(i);
    std::map<size_t, std::map<int, size_t>> pending;  // miner -> id -> index in shares_
    // The miners of a thread start their ticks spread over the period.
    auto tick = Clock::now() + every_ * static_cast<long>(t) / static_cast<long>(threads);
    while (!stop_) {
      if (Clock::now() >= tick) {
        for (size_t i : mine) {
          auto& list = shares_[i];
          const int id = 100 + static_cast<int>(list.size());
          const std::string nonce = testenv::OutageNonce(i, id, 5);
          if (!miners_[i]->Send(Submit(user_(i), id, nonce))) continue;
          pending[i][id] = list.size();
          list.push_back({nonce, Clock::now(), std::nullopt});
        }
        tick += every_;
      }
      for (size_t i : mine) {
        while (auto line = miners_[i]->ReadLine(0ms)) {
          const std::string prefix = "{\"result\":true,\"id\":";
          if (line->rfind(prefix, 0) != 0) continue;
          const int id = std::atoi(line->c_str() + prefix.size());
          auto it = pending[i].find(id);
          if (it == pending[i].end() || *line != testenv::AckLine(id)) continue;
          shares_[i][it->second].acked = Clock::now();
          pending[i].erase(it);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::vector<std::unique_ptr<StratumConn>>& miners_;
  const std::function<std::string(size_t)> user_;
  const Clock::duration every_;
  std::vector<std::vector<Share>> shares_;  // per miner; each written by one thread
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

class DetailRecordE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(db_.Start(&err)) << err;
    f_ = testenv::OutageServer(POOL_SERVER_BIN, db_);
  }

  void TearDown() override {
    if (load_) load_->Stop();
    db_.Resume();
    if (f_->Running()) {
      f_->Signal(SIGTERM);
      if (f_->Wait(60s) < 0) f_->Signal(SIGKILL);
      f_->Wait(10s);
    }
    EXPECT_EQ(testenv::SanitizerReport(*f_), "");
    if (mounted_) testenv::Shell("umount -l '" + f_->dir().path() + "'");
    std::string e;
    if (!db_.running()) {
      EXPECT_TRUE(db_.Start(&e)) << e;  // the fixture drops its databases
    }
    f_.reset();
  }

  std::string Path(const std::string& name) const { return f_->dir().File(name); }

  // Starts the program and hands it the job.
  void StartServer() {
    std::string err;
    ASSERT_TRUE(testenv::StartWithJob(*f_, &err)) << err;
  }

  std::string UserOf(size_t i) const {
    auto it = users_.find(i);
    return it != users_.end() ? it->second : "usr" + std::to_string(i);
  }

  // Connects n more authorized miners.
  void ConnectMiners(size_t n) {
    for (size_t k = 0; k < n; k++) {
      const size_t i = miners_.size();
      std::unique_ptr<StratumConn> c = testenv::AuthorizedMiner(*f_, UserOf(i));
      ASSERT_TRUE(c) << i << f_->ModuleLog("server");
      miners_.push_back(std::move(c));
    }
  }

  // One share from every miner; waits for every answer.
  void Round() {
    const int id = 10 + round_;
    for (size_t i = 0; i < miners_.size(); i++)
      EXPECT_TRUE(miners_[i]->Send(Submit(UserOf(i), id, testenv::OutageNonce(i, round_, 1))));
    for (size_t i = 0; i < miners_.size(); i++) {
      auto ack = miners_[i]->ReadUntil(testenv::AckLine(id), 5s);
      EXPECT_TRUE(ack) << "miner " << i << " round " << round_;
      if (ack) acked_[testenv::OutageNonce(i, round_, 1)] = UserOf(i);
    }
    ++round_;
  }

  // Failures of the current test so far.
  static int Failures() {
    const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); i++) n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
  }

  // Rounds for d, or until one fails; returns how many.
  int Rounds(Clock::duration d) {
    int n = 0;
    const int failures = Failures();
    for (auto end = Clock::now() + d; Clock::now() < end && Failures() == failures; ++n) {
      Round();
      std::this_thread::sleep_for(50ms);
    }
    return n;
  }

  std::vector<std::string> Sql(const std::string& statement) const {
    return f_->Sql(f_->shares_db(), statement);
  }
  size_t TableRows(const std::string& where = "") const {
    auto n = Sql("SELECT COUNT(*) FROM nexa_blk_detail" + where);
    return n.empty() ? 0 : std::stoul(n[0]);
  }

  // nonce -> number of block-detail rows (those matching where), once they
  // number `want` (or after the timeout).
  std::map<std::string, int> RowsByNonce(size_t want, const std::string& where = "",
                                         Clock::duration timeout = 90s) const {
    return testenv::RowsByNonce(
        *f_, "nexa_blk_detail" + where, want,
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }

  // Every nonce given has a row, and no row is there twice.
  static void ExpectOneRowEach(const std::vector<std::string>& nonces,
                               const std::map<std::string, int>& rows) {
    testenv::ExpectOneRowEach(nonces, rows);
  }
  std::vector<std::string> AckedNonces(const std::string& user = "") const {
    std::vector<std::string> v;
    for (const auto& [n, u] : acked_)
      if (user.empty() || u == user) v.push_back(n);
    return v;
  }

  // Writes a recovery file of these lines and its mark: rows from `offset`
  // on not written, the first `maybe` of them perhaps written.
  void WriteRecoveryFile(const std::vector<std::string>& nonces, uint64_t offset, int maybe) {
    std::string text;
    for (const std::string& n : nonces) text += FileLine(n);
    f_->dir().Write(kRecoveryFile, text);
    struct stat st {};
    ASSERT_EQ(::stat(Path(kRecoveryFile).c_str(), &st), 0);
    char mark[80];
    std::snprintf(mark, sizeof mark, "%020llu %020llu %d\n",
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(offset), maybe);
    f_->dir().Write(kMarkFile, mark);
  }

  // Waits until the recovery file is gone.
  bool WaitFileGone(Clock::duration timeout) const {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (!Exists(Path(kRecoveryFile))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return !Exists(Path(kRecoveryFile));
  }

  // Puts the server's folder on a 4 MB file system of its own, with the
  // logs and the standard streams outside it, so that they stay writable
  // when it is full. False when it cannot be mounted (not root).
  bool MountSmallFolder() {
    const std::string dir = f_->dir().path();
    const std::string server_conf = f_->dir().Read("server.conf");
    const std::string db_conf = f_->dir().Read("db.conf");
    if (testenv::Shell("mount -t tmpfs -o size=4m tmpfs '" + dir + "' 2>/dev/null") != 0)
      return false;
    mounted_ = true;
    f_->dir().Write("server.conf", server_conf);
    f_->dir().Write("db.conf", db_conf);
    EXPECT_EQ(::mkdir(outside_.File("logs").c_str(), 0700), 0);
    for (const char* name : {"logs", "stdout.txt", "stderr.txt"})
      EXPECT_EQ(::symlink(outside_.File(name).c_str(), Path(name).c_str()), 0) << name;
    return true;
  }

  // Fills the folder's file system but for about `room` bytes.
  void FillFolder(uint64_t room) {
    struct statvfs v {};
    ASSERT_EQ(::statvfs(f_->dir().path().c_str(), &v), 0);
    const uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    ASSERT_GT(free, room);
    int fd = ::open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - room)), 0);
    ::close(fd);
  }

  // The double fault: the folder's disk full and the database killed,
  // under miners submitting at a steady rate, started kWithDbUp before
  // with the database up. A miner's first share turns it "online", which
  // costs more than any later one: each has had it before the load.
  void StartDoubleFault() {
    if (!MountSmallFolder()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    StartServer();
    ConnectMiners(kLoadMiners);
    Round();
    ASSERT_FALSE(HasFailure());
    load_ = std::make_unique<SteadyLoad>(
        miners_, [this](size_t i) { return UserOf(i); }, kLoadEvery, kLoadThreads);
    std::this_thread::sleep_for(kWithDbUp);
    FillFolder(32 * 1024);
    db_.Kill();
    fault_ = Clock::now();
  }

  // The nonces of the shares the load had acknowledged.
  std::vector<std::string> LoadAcked() const {
    std::vector<std::string> v;
    for (const auto& sh : load_->Shares())
      if (sh.acked) v.push_back(sh.nonce);
    return v;
  }

  static constexpr size_t kLoadMiners = 300;
  static constexpr size_t kLoadThreads = 10;
  static constexpr Clock::duration kLoadEvery = 500ms;
  // The last two of these seconds are the ones measured with the database
  // up.
  static constexpr Clock::duration kWithDbUp = 3s;

  testenv::PrivateMariaDb db_;
  std::unique_ptr<ServerFixture> f_;
  std::map<size_t, std::string> users_;  // miner -> user, where not "usr<i>"
  std::vector<std::unique_ptr<StratumConn>> miners_;
  std::map<std::string, std::string> acked_;  // nonce -> user
  int round_ = 0;
  bool mounted_ = false;
  testenv::TempDir outside_;  // beside a mounted folder: logs, standard streams
  std::unique_ptr<SteadyLoad> load_;
  Clock::time_point fault_;
};

// Errors that say nothing against the row, each for a spell under load,
// then mended: every acknowledged share ends with exactly one row.
TEST_F(DetailRecordE2E, TableFullOrPrivilegeRemovedLosesNoAcknowledgedShare) {
  // The server signs in as a user of its own, with INSERT on the live
  // table granted on that table alone, so that it can be taken away
  // (a change of a table's grant applies to open connections at once).
  const std::string who = testenv::kServerUser;
  const std::string table = f_->shares_db() + ".nexa_blk_detail";
  std::string err;
  ASSERT_TRUE(testenv::UseServerUser(*f_, db_, "SELECT, CREATE, DROP, ALTER, INDEX, UPDATE, DELETE",
                                     &err))
      << err;

  StartServer();
  // A table's own grant needs the table: the server has made it now.
  ASSERT_TRUE(db_.RootSql("GRANT INSERT ON " + table + " TO " + who + ";"
                          "GRANT INSERT ON " + f_->shares_db() + ".nexa_blk_height_detail TO " +
                              who + ";",
                          nullptr, &err))
      << err;
  ConnectMiners(20);

  struct Fault {
    const char* name;
    Clock::duration spell;
    bool as_root;
    std::string start, end;
  };
  const Fault faults[] = {
      // A heap table of the smallest size fills after a few rows: "The
      // table is full" (1114), as a full disk gives. First, while the
      // table is empty: the rows must fit when it is made.
      {"table full", 10s, false,
       "SET SESSION max_heap_table_size = 16384; ALTER TABLE nexa_blk_detail ENGINE = MEMORY",
       "ALTER TABLE nexa_blk_detail ENGINE = InnoDB"},
      // "INSERT command denied" (1142).
      {"privilege removed", 4s, true, "REVOKE INSERT ON " + table + " FROM " + who,
       "GRANT INSERT ON " + table + " TO " + who},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto run = [&](const std::string& sql) {
      if (fault.as_root) {
        std::string e;
        EXPECT_TRUE(db_.RootSql(sql, nullptr, &e)) << e;
      } else {
        Sql(sql);
      }
    };
    run(fault.start);
    const std::map<std::string, std::string> earlier = acked_;
    const size_t before = acked_.size();
    const int rounds = Rounds(fault.spell);
    // The fault held: the table took hardly any of the rows.
    const size_t in_table = TableRows();
    EXPECT_LT(in_table, before + (acked_.size() - before) / 2)
        << rounds << " rounds of " << miners_.size() << " shares";
    run(fault.end);
    Round();
    std::printf("%s: %zu shares acknowledged in %d rounds, %zu rows in the table at its end\n",
                fault.name, acked_.size() - before, rounds, in_table);
    std::vector<std::string> spell;
    for (const auto& [n, user] : acked_)
      if (!earlier.count(n)) spell.push_back(n);
    ExpectOneRowEach(spell, RowsByNonce(acked_.size(), "", 60s));
  }
}

// A row the database refuses for its own content (a user name too long for
// a narrowed column, in strict mode) is given up into the rejected-rows
// file and counted; the rows of the other miners are written.
TEST_F(DetailRecordE2E, RowRefusedForItsContentGoesToTheRejectedFile) {
  const std::string long_user = "usrwithlongname";
  users_[0] = long_user;
  StartServer();
  Sql("ALTER TABLE nexa_blk_detail MODIFY `user` VARCHAR(8)");
  ConnectMiners(6);
  Rounds(2s);
  const std::vector<std::string> refused = AckedNonces(long_user);
  ASSERT_FALSE(refused.empty());
  const size_t others = acked_.size() - refused.size();

  std::vector<std::string> kept;
  for (const auto& [n, user] : acked_)
    if (user != long_user) kept.push_back(n);
  const std::map<std::string, int> rows = RowsByNonce(others, "", 60s);
  ExpectOneRowEach(kept, rows);
  size_t written = 0;
  for (const std::string& n : refused) written += rows.count(n);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(f_->WaitLog("db", "\"blk_detail rows rejected\":" + std::to_string(refused.size()),
                          10s));
  std::ifstream in(Path(kRejectedFile));
  EXPECT_TRUE(in.good()) << kRejectedFile;
  std::multiset<std::string> filed;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind(kLinePrefix, 0), 0u) << line;
    EXPECT_NE(line.find("\"User\":\"" + long_user + "\""), std::string::npos) << line;
    size_t at = line.find("\"Nonce\":\"");
    if (at != std::string::npos) filed.insert(line.substr(at + 9, 32));
  }
  EXPECT_EQ(filed.size(), refused.size());
  size_t once = 0;
  for (const std::string& n : refused) once += filed.count(n) == 1 ? 1 : 0;
  EXPECT_EQ(once, refused.size());
}

// A start after a crash in the middle of a batch, with a live table of a
// million rows: the look-up of the batch reads a bounded number of rows
// (MariaDB's own count of rows examined, per statement), and each row of
// the file ends up once.
TEST_F(DetailRecordE2E, LookUpOfAnUnclearBatchReadsABoundedNumberOfRows) {
  constexpr long long kFill = 1000000;
  constexpr long long kMostExamined = 5000;
  // The first start makes the tables.
  ASSERT_TRUE(f_->Start());
  for (auto end = Clock::now() + 30s;
       Sql("SHOW TABLES LIKE 'nexa_blk_detail'").empty() && Clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  f_->Signal(SIGTERM);
  ASSERT_EQ(f_->Wait(60s), 0);
  const auto t0 = Clock::now();
  Sql("INSERT INTO nexa_blk_detail (date, height, hash, user, miner, refindex, success, "
      "miner_diff, pool_diff, nonce, subidx) SELECT '2024-05-01 12:00:00', 5000, '" + kHeader +
      "', 'filler', 'rig', '0', 1, 1, 1, LPAD(HEX(seq), 32, '0'), 0 FROM seq_1_to_" +
      std::to_string(kFill));
  std::printf("%lld rows filled in %lld ms\n", kFill, Ms(Clock::now() - t0));

  // A batch written just before a crash: its rows are the newest.
  const std::vector<std::string> batch = FileNonces(0, 1000);
  WriteRecoveryFile(batch, 0, 0);
  ASSERT_TRUE(f_->Start());
  ASSERT_TRUE(WaitFileGone(60s));
  f_->Signal(SIGTERM);
  ASSERT_EQ(f_->Wait(60s), 0);

  // The file as that crash left it: the batch, the mark on its first row
  // with all of it maybe written, and rows after it.
  std::vector<std::string> rows = batch;
  for (const std::string& n : FileNonces(1000, 2000)) rows.push_back(n);
  WriteRecoveryFile(rows, 0, static_cast<int>(batch.size()));
  std::string err;
  ASSERT_TRUE(db_.RootSql("SET GLOBAL log_output = 'TABLE'; SET GLOBAL long_query_time = 0;"
                          "TRUNCATE TABLE mysql.slow_log; SET GLOBAL slow_query_log = 1;",
                          nullptr, &err))
      << err;
  ASSERT_TRUE(f_->Start());
  EXPECT_TRUE(WaitFileGone(120s));
  std::string slow;
  ASSERT_TRUE(db_.RootSql("SET GLOBAL slow_query_log = 0;"
                          "SELECT rows_examined, LEFT(REPLACE(sql_text, '\\n', ' '), 160) "
                          "FROM mysql.slow_log WHERE user_host LIKE '" + db_.user() +
                              "%' AND sql_text LIKE '%nexa_blk_detail%' "
                              "ORDER BY rows_examined DESC LIMIT 3;"
                              "SELECT COUNT(*) FROM mysql.slow_log WHERE user_host LIKE '" +
                              db_.user() + "%';",
                          &slow, &err))
      << err;
  std::printf("most rows examined by the server's statements on the table:\n%s", slow.c_str());
  // The last line counts the server's statements logged: the log saw them.
  EXPECT_GT(std::atoll(slow.substr(slow.rfind('\n', slow.size() - 2) + 1).c_str()), 0);
  EXPECT_LE(std::atoll(slow.c_str()), kMostExamined) << slow;

  ExpectOneRowEach(rows, RowsByNonce(rows.size(), " WHERE user = 'replay'", 60s));
  EXPECT_EQ(TableRows(), static_cast<size_t>(kFill) + rows.size());
}

// A replay seen from outside: the file gets smaller while it drains, not
// only gone at the end, and each of its rows ends up once.
TEST_F(DetailRecordE2E, RecoveryFileShrinksAsItDrains) {
  const std::vector<std::string> rows = FileNonces(0, 30000);
  WriteRecoveryFile(rows, 0, 0);
  struct stat st {};
  ASSERT_EQ(::stat(Path(kRecoveryFile).c_str(), &st), 0);
  const off_t start_size = st.st_size;
  off_t smallest = start_size;
  size_t samples = 0;
  ASSERT_TRUE(f_->Start());
  for (auto end = Clock::now() + 120s; Clock::now() < end; ++samples) {
    if (::stat(Path(kRecoveryFile).c_str(), &st) != 0) break;
    smallest = std::min(smallest, st.st_size);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(Exists(Path(kRecoveryFile)));
  std::printf("file of %lld bytes: smallest seen %lld bytes (%zu samples)\n",
              static_cast<long long>(start_size), static_cast<long long>(smallest), samples);
  EXPECT_LT(smallest, start_size);
  ExpectOneRowEach(rows, RowsByNonce(rows.size()));
}

// A database that hangs rather than refuses, and a pool gone quiet: the
// rows of the shares acknowledged are in the recovery file within about a
// second more (1 s for the database's silence, 1 s of waiting, a filer
// tick, and twice the time the machine took to answer the shares, which
// grows when it is loaded); a SIGKILL then loses none of them.
TEST_F(DetailRecordE2E, QuietPoolFilesRowsWithinASecondWhileTheDatabaseHangs) {
  StartServer();
  ConnectMiners(5);
  Round();
  ASSERT_EQ(RowsByNonce(acked_.size()).size(), acked_.size());
  const std::vector<std::string> written = AckedNonces();

  db_.Pause();
  const auto paused = Clock::now();
  Round();
  Round();
  const auto last_ack = Clock::now();
  const auto bound = 2500ms + 2 * (last_ack - paused);
  std::set<std::string> waiting;
  for (const std::string& n : AckedNonces()) waiting.insert(n);
  for (const std::string& n : written) waiting.erase(n);
  auto all_filed = [&] {
    const std::vector<std::string> v = NoncesOfFile(Path(kRecoveryFile));
    const std::set<std::string> filed(v.begin(), v.end());
    return std::all_of(waiting.begin(), waiting.end(), [&](auto& n) { return filed.count(n) > 0; });
  };
  bool filed = all_filed();
  while (!filed && Clock::now() - last_ack < bound) {
    std::this_thread::sleep_for(20ms);
    filed = all_filed();
  }
  EXPECT_TRUE(filed) << NoncesOfFile(Path(kRecoveryFile)).size() << " of " << waiting.size()
                     << " rows filed " << Ms(Clock::now() - last_ack) << " ms after the last answer"
                     << " (bound " << Ms(bound) << " ms)";
  f_->Signal(SIGKILL);
  ASSERT_EQ(f_->Wait(30s), 128 + SIGKILL);

  db_.Resume();
  miners_.clear();
  ASSERT_TRUE(f_->Start());
  ExpectOneRowEach(AckedNonces(), RowsByNonce(acked_.size()));
}

// The recovery file is there but cannot be opened (a directory): the start
// ends with status 1 and says why, and the mark beside it stays.
TEST_F(DetailRecordE2E, RecoveryFileThatCannotBeOpenedStopsTheStartAndKeepsTheMark) {
  ASSERT_EQ(::mkdir(Path(kRecoveryFile).c_str(), 0700), 0);
  const std::string mark = "00000000000000000012 00000000000000000345 1\n";
  f_->dir().Write(kMarkFile, mark);
  char* real = ::realpath(f_->dir().path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string folder = real;
  ::free(real);

  ASSERT_TRUE(f_->Start());
  EXPECT_EQ(f_->Wait(20s), 1);
  const std::string want =
      "\n[db] blk_detail recovery file " + folder + "/" + kRecoveryFile + ": Is a directory\n";
  EXPECT_NE(("\n" + f_->Stderr()).find(want), std::string::npos) << f_->Stderr();
  ASSERT_TRUE(Exists(Path(kMarkFile)));
  EXPECT_EQ(f_->dir().Read(kMarkFile), mark);
}

// A replay killed part-way, and its mark lost before the next start: the
// start says so, and writes no row twice.
TEST_F(DetailRecordE2E, LostMarkWritesNoRowTwice) {
  const std::vector<std::string> rows = FileNonces(0, 12000);
  WriteRecoveryFile(rows, 0, 0);
  Client c;
  ASSERT_TRUE(c.Connect(db_, f_->shares_db()));
  ASSERT_TRUE(f_->Start());
  long long at_kill = 0;
  for (auto end = Clock::now() + 60s; at_kill < 2000 && Clock::now() < end;)
    at_kill = c.Number("SELECT COUNT(*) FROM nexa_blk_detail").value_or(0);
  f_->Signal(SIGKILL);
  ASSERT_EQ(f_->Wait(30s), 128 + SIGKILL);
  at_kill = static_cast<long long>(TableRows());
  std::printf("killed with %lld of %zu rows in the table\n", at_kill, rows.size());
  ASSERT_GE(at_kill, 2000);
  ASSERT_LT(at_kill, static_cast<long long>(rows.size()));
  ASSERT_TRUE(Exists(Path(kRecoveryFile)));

  ASSERT_EQ(::unlink(Path(kMarkFile).c_str()), 0);
  ASSERT_TRUE(f_->Start());
  EXPECT_TRUE(f_->WaitLog("db", "\"blk_detail recovery mark missing\":", 30s));
  const std::map<std::string, int> got = RowsByNonce(rows.size());
  ExpectOneRowEach(rows, got);
  EXPECT_TRUE(WaitFileGone(30s));
  EXPECT_EQ(TableRows(), rows.size());
}

// The submit latency of shares: the given fraction of them, unanswered
// ones counting as slowest, were answered within the duration returned.
Clock::duration Latency(const std::vector<const SteadyLoad::Share*>& shares, double fraction) {
  std::vector<Clock::duration> took;
  for (const SteadyLoad::Share* sh : shares)
    took.push_back(sh->acked ? *sh->acked - sh->sent : Clock::duration::max());
  if (took.empty()) return Clock::duration::max();
  std::sort(took.begin(), took.end());
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(took.size() - 1));
  return took[at];
}

// The folder's disk full while the database is down, under 300 miners at 2
// shares/s each: answers keep their pace and their latency while the rows
// fit in memory; the file's error is logged about once a second; a stop
// during the double fault keeps every acknowledged row, or names how many
// it lost and exits non-zero. Both are held to the two seconds before the
// fault, with the database up, in the same run: over the fault at least
// 0.8 of the answers per second then, and the latency within three times
// its p99 then, never less than a second. A machine too slow to answer
// the load as fast as it comes even with the database up has no latency
// to compare: there the pace alone is held. Answers that waited on the
// full disk would come a file retry (a second) apart at best, or never.
TEST_F(DetailRecordE2E, DiskFullDuringAnOutageKeepsAnsweringAndStopsHonestly) {
  StartDoubleFault();
  if (IsSkipped() || HasFailure()) return;
  std::this_thread::sleep_for(8s);
  const std::string log = f_->ModuleLog("db");
  const auto signalled = Clock::now();
  f_->Signal(SIGTERM);
  const int status = f_->Wait(60s);
  load_->Stop();

  const std::vector<SteadyLoad::Share> shares = load_->Shares();
  // Shares sent, and answers received, in [from, from + d).
  auto sent_in = [&](Clock::time_point from, Clock::duration d) {
    std::vector<const SteadyLoad::Share*> v;
    for (const auto& sh : shares)
      if (sh.sent >= from && sh.sent < from + d) v.push_back(&sh);
    return v;
  };
  auto answers_in = [&](Clock::time_point from, Clock::duration d) {
    size_t n = 0;
    for (const auto& sh : shares) n += sh.acked && *sh.acked >= from && *sh.acked < from + d;
    return n;
  };
  const std::vector<const SteadyLoad::Share*> before = sent_in(fault_ - 2s, 2s);
  const size_t before_answers = answers_in(fault_ - 2s, 2s);
  ASSERT_FALSE(before.empty());
  const bool kept_pace = before_answers * 10 >= before.size() * 9;
  // What the server answered in a second then, up to what the load asked.
  const size_t pace = std::min(before_answers, before.size()) / 2;
  const Clock::duration before_p99 = Latency(before, 0.99);
  const Clock::duration bound = before_p99 == Clock::duration::max()
                                    ? before_p99
                                    : std::max<Clock::duration>(1s, 3 * before_p99);
  std::printf("with the database up, the two seconds before: %zu shares sent, %zu answers, p50 "
              "%lld ms, p99 %lld ms; bound %lld ms\n",
              before.size(), before_answers, Ms(Latency(before, 0.5)), Ms(before_p99), Ms(bound));

  // From a second into the fault until a second before the stop, whole
  // seconds: the answers, and the shares answered within the bound,
  // overall and for the shares sent in each second (counted by when they
  // were sent, so that a second cut short at the end of the window does
  // not count answers that fall after it).
  std::vector<const SteadyLoad::Share*> during;
  size_t quick = 0, answers = 0, seconds_in = 0;
  std::vector<std::pair<size_t, size_t>> per_second;  // answered within the bound, sent
  std::printf("in the double fault, per second: answers, and answered within the bound/sent:");
  for (auto sec = fault_ + 1s; sec + 1s <= signalled - 1s; sec += 1s, ++seconds_in) {
    const std::vector<const SteadyLoad::Share*> sent = sent_in(sec, 1s);
    size_t in_time = 0;
    for (const SteadyLoad::Share* sh : sent) in_time += sh->acked && *sh->acked - sh->sent < bound;
    std::printf(" %zu %zu/%zu;", answers_in(sec, 1s), in_time, sent.size());
    answers += answers_in(sec, 1s);
    per_second.emplace_back(in_time, sent.size());
    during.insert(during.end(), sent.begin(), sent.end());
    quick += in_time;
  }
  ASSERT_FALSE(during.empty());
  std::printf("\n%zu shares sent in the double fault, %zu answers in %zu s, p50 %lld ms, p99 %lld "
              "ms, %zu answered within the bound\n",
              during.size(), answers, seconds_in, Ms(Latency(during, 0.5)),
              Ms(Latency(during, 0.99)), quick);
  EXPECT_GE(answers * 10, pace * seconds_in * 8) << "answers per second fell below 0.8 of before";
  if (kept_pace) {
    EXPECT_GE(quick * 100, during.size() * 99) << "submit latency p99 over the bound";
    for (size_t k = 0; k < per_second.size(); k++)
      EXPECT_GE(per_second[k].first * 10, per_second[k].second * 8) << "second " << k;
  } else {
    std::printf("the server did not answer as fast as the load came with the database up: "
                "latency not compared\n");
  }

  const size_t errors = testenv::CountOf(log, "\"blk_detail recovery file err\"");
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(signalled - fault_).count();
  std::printf("%zu recovery file errors logged in %ld s\n", errors, seconds);
  EXPECT_NE(log.find("No space left on device"), std::string::npos);  // the disk did fill
  EXPECT_LE(errors, static_cast<size_t>(seconds) + 2);

  // The stop: rows kept in the file or the table, or their loss named.
  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  std::set<std::string> kept;
  for (const std::string& n : NoncesOfFile(Path(kRecoveryFile))) kept.insert(n);
  for (const std::string& n : Sql("SELECT nonce FROM nexa_blk_detail")) kept.insert(n);
  const std::vector<std::string> acked = LoadAcked();
  size_t missing = 0;
  for (const std::string& n : acked) missing += kept.count(n) == 0 ? 1 : 0;
  std::printf("exit status %d; %zu acknowledged shares, %zu of them without a row kept\n", status,
              acked.size(), missing);
  if (status == 0) {
    EXPECT_EQ(missing, 0u) << "exit status 0 with rows lost";
    return;
  }
  EXPECT_EQ(status, 1);
  const std::string out = "\n" + f_->Stderr();
  const std::string line = "\n[db] blk_detail rows lost: ";
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << f_->Stderr();
  const long long lost = std::atoll(out.c_str() + at + line.size());
  EXPECT_GE(lost, static_cast<long long>(missing));
  EXPECT_NE(f_->ModuleLog("db").find("\"blk_detail rows lost\":" + std::to_string(lost)),
            std::string::npos);
}

// A stop during the double fault, with the database back within the stop's
// ten seconds: the stop writes the rows it holds, exits 0, and every
// acknowledged share ends with one row.
TEST_F(DetailRecordE2E, StopInADiskFullOutageWritesTheRowsWhenTheDatabaseComesBack) {
  StartDoubleFault();
  if (IsSkipped() || HasFailure()) return;
  std::this_thread::sleep_for(3s);
  const auto signalled = Clock::now();
  f_->Signal(SIGTERM);
  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  const auto back = Clock::now() - signalled;
  std::printf("database back %lld ms after the SIGTERM\n", Ms(back));
  EXPECT_LT(back, 8s);
  EXPECT_EQ(f_->Wait(60s), 0);
  load_->Stop();
  const std::vector<std::string> acked = LoadAcked();
  ASSERT_FALSE(acked.empty());

  // Rows left in the file are written by the next start.
  ASSERT_EQ(::unlink(Path("filler").c_str()), 0);
  miners_.clear();
  ASSERT_TRUE(f_->Start());
  ExpectOneRowEach(acked, RowsByNonce(acked.size(), "", 60s));
}

}  // namespace
