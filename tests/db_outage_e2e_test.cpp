// The shares database killed under load and started again, with the real
// server program and a private MariaDB: miners' shares are answered all
// through the outage, every acknowledged share ends up with exactly one
// block-detail row and a refused share with none; a stop during the outage
// leaves the rows in the recovery file, and the next start writes them,
// even with miners reconnecting and submitting through the stop; a killed
// server loses no row acknowledged more than a second before.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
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
std::string JobNotFound(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":null,\"error\":[21,\"Job not found\",null]}\n";
}
std::string Submit(size_t miner, int id, const std::string& job, const std::string& nonce) {
  return testenv::SubmitLine("usr" + std::to_string(miner), id, job, nonce);
}

class DbOutageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(db_.Start(&err)) << err;
    f_ = testenv::OutageServer(POOL_SERVER_BIN, db_);
  }

  void TearDown() override {
    if (f_->Running()) {
      f_->Signal(SIGTERM);
      f_->Wait(60s);
    }
    EXPECT_EQ(testenv::SanitizerReport(*f_), "");
    std::string e;
    if (!db_.running()) {
      EXPECT_TRUE(db_.Start(&e)) << e;  // the fixture drops its databases
    }
    f_.reset();
  }

  // Starts the program, hands it the job and connects n authorized miners.
  void StartWithMiners(size_t n) {
    std::string err;
    ASSERT_TRUE(testenv::StartWithJob(*f_, &err)) << err;
    for (size_t i = 0; i < n; i++) {
      std::unique_ptr<StratumConn> c = testenv::AuthorizedMiner(*f_, "usr" + std::to_string(i));
      ASSERT_TRUE(c) << i << f_->ModuleLog("server");
      miners_.push_back(std::move(c));
    }
  }

  // One share from every miner (and, with refuse, one on an unknown job);
  // waits for every answer. Returns how long the slowest took.
  Clock::duration Round(bool refuse) {
    const int id = 10 + 2 * round_;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < miners_.size(); i++) {
      EXPECT_TRUE(miners_[i]->Send(Submit(i, id, "00000000", testenv::OutageNonce(i, round_, 1))));
      if (refuse) {
        EXPECT_TRUE(miners_[i]->Send(Submit(i, id + 1, "0000ffff", testenv::OutageNonce(i, round_, 2))));
      }
    }
    for (size_t i = 0; i < miners_.size(); i++) {
      auto ack = miners_[i]->ReadUntil(testenv::AckLine(id), 5s);
      EXPECT_TRUE(ack) << "miner " << i << " round " << round_;
      if (ack) acked_.insert(testenv::OutageNonce(i, round_, 1));
      if (refuse) {
        EXPECT_TRUE(miners_[i]->ReadUntil(JobNotFound(id + 1), 5s));
        refused_.insert(testenv::OutageNonce(i, round_, 2));
      }
    }
    ++round_;
    return Clock::now() - t0;
  }

  // Rounds for d; returns how many and the slowest answer.
  std::pair<int, Clock::duration> Rounds(Clock::duration d, bool refuse) {
    int n = 0;
    Clock::duration slowest{};
    for (auto end = Clock::now() + d; Clock::now() < end && !HasFailure(); ++n) {
      slowest = std::max(slowest, Round(refuse));
      std::this_thread::sleep_for(50ms);
    }
    return {n, slowest};
  }

  // nonce -> number of block-detail rows, once the table holds `want`
  // rows (or after 90 s).
  std::map<std::string, int> RowsByNonce(size_t want) {
    std::map<std::string, int> rows;
    for (auto end = Clock::now() + 90s;;) {
      rows.clear();
      size_t total = 0;
      for (const std::string& line :
           f_->Sql(f_->shares_db(), "SELECT nonce, COUNT(*) FROM nexa_blk_detail GROUP BY nonce")) {
        size_t tab = line.find('\t');
        int n = std::stoi(line.substr(tab + 1));
        rows[line.substr(0, tab)] = n;
        total += static_cast<size_t>(n);
      }
      if (total >= want || Clock::now() > end) return rows;
      std::this_thread::sleep_for(250ms);
    }
  }

  void ExpectOneRowPerAck(const std::map<std::string, int>& rows) {
    for (const std::string& n : acked_) {
      auto it = rows.find(n);
      EXPECT_TRUE(it != rows.end() && it->second == 1)
          << n << ": " << (it == rows.end() ? 0 : it->second) << " rows";
    }
    for (const std::string& n : refused_) EXPECT_EQ(rows.count(n), 0u) << n;
    EXPECT_EQ(rows.size(), acked_.size());
  }

  // The nonces of the rows in the recovery file.
  std::set<std::string> FiledNonces() const {
    std::ifstream in(f_->dir().File(kRecoveryFile));
    std::set<std::string> filed;
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("\"Nonce\":\"");
      if (at != std::string::npos) filed.insert(line.substr(at + 9, 32));
    }
    return filed;
  }

  testenv::PrivateMariaDb db_;
  std::unique_ptr<ServerFixture> f_;
  std::vector<std::unique_ptr<StratumConn>> miners_;
  std::set<std::string> acked_, refused_;
  int round_ = 0;
};

TEST_F(DbOutageE2E, SharesAnsweredAndEveryRowWrittenThroughAnOutage) {
  StartWithMiners(20);
  auto [before, slow_before] = Rounds(2s, true);
  EXPECT_GT(before, 0);

  db_.Kill();
  auto [during, slow_during] = Rounds(8s, true);
  // Answers keep coming while the database is away, at the pace they came
  // before: in four times as long, at least as many rounds as before (five
  // will do), and none slower than four times the slowest before (4 s will
  // do). Answers that waited on the database would take seconds each.
  EXPECT_GE(during, std::min(5, before));
  EXPECT_LT(slow_during, std::max<Clock::duration>(4s, 4 * slow_before))
      << "slowest round before the outage took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(slow_before).count() << " ms";
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("rounds of 20 shares: %d before the kill (slowest %lld ms), %d during (slowest %lld ms)\n",
              before, ms(slow_before), during, ms(slow_during));
  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  Rounds(2s, true);

  ExpectOneRowPerAck(RowsByNonce(acked_.size()));
  const std::string log = f_->ModuleLog("db");
  EXPECT_NE(log.find("\"blk_detail rows waiting for the database\":"), std::string::npos);
  EXPECT_NE(log.find("\"blk_detail rows written after retries\":"), std::string::npos);
}

TEST_F(DbOutageE2E, StopDuringAnOutageLeavesTheRowsForTheNextStart) {
  StartWithMiners(10);
  Round(false);
  const size_t written = acked_.size();
  ASSERT_EQ(RowsByNonce(written).size(), written);

  db_.Kill();
  for (int i = 0; i < 3; i++) Round(true);
  const size_t waiting = acked_.size() - written;
  f_->Signal(SIGTERM);
  ASSERT_EQ(f_->Wait(60s), 0);

  // One JSON object per line, each a row of an acknowledged share.
  std::ifstream in(f_->dir().File(kRecoveryFile));
  std::set<std::string> filed;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind("{\"Id\":0,\"Msg\":\"blk_detail\",\"MinerType\":\"nexa\",\"Date\":\"", 0),
              0u)
        << line;
    size_t at = line.find("\"Nonce\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    filed.insert(line.substr(at + 9, 32));
  }
  EXPECT_EQ(filed.size(), waiting);
  for (const std::string& n : filed) EXPECT_EQ(acked_.count(n), 1u) << n;
  EXPECT_NE(f_->ModuleLog("db").find("\"blk_detail rows left in recovery file\":" +
                                     std::to_string(waiting)),
            std::string::npos);

  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  miners_.clear();
  ASSERT_TRUE(f_->Start());
  ExpectOneRowPerAck(RowsByNonce(acked_.size()));
  EXPECT_NE(f_->ModuleLog("db").find("\"blk_detail rows in recovery file at start\":" +
                                     std::to_string(waiting)),
            std::string::npos);
  for (int i = 0; i < 100 && std::ifstream(f_->dir().File(kRecoveryFile)).good(); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::ifstream(f_->dir().File(kRecoveryFile)).good());
}

// A miner that reconnects whenever its connection ends and submits one
// share after another, each once the answer to the one before came;
// records the nonces acknowledged. Runs until stop is set.
void ReconnectingMiner(int port, size_t who, int kind, const std::atomic<bool>& stop,
                       std::atomic<size_t>& count, std::vector<std::string>* acked) {
  int n = 0;
  while (!stop.load()) {
    std::string err;
    auto c = StratumConn::Connect(port, &err);
    if (!c) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (!c->Send("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"cpuminer/2.5\"]}\n") ||
        !c->Send("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"usr" +
                 std::to_string(who) + ".rig\",\"x\"]}\n") ||
        !c->ReadUntil("\"mining.notify\"", 5s))
      continue;
    while (!stop.load()) {
      const int id = 10 + n;
      const std::string nonce = testenv::OutageNonce(who, n++, kind);
      if (!c->Send(Submit(who, id, "00000000", nonce))) break;
      auto ack = c->ReadUntil(testenv::AckLine(id), 5s);
      if (!ack) break;
      acked->push_back(nonce);
      count.fetch_add(1);
    }
  }
}

// SIGTERM while the database is away and miners keep reconnecting and
// submitting: every share acknowledged, up to the very end, has its row in
// the recovery file at the exit, and the next starts write each once, even
// when the first of them is killed while it replays the file.
// Miners that reconnect and submit all the time until sig has stopped the
// program (exit status 0); returns the nonces acknowledged (kind marks
// them apart from those of other runs).
std::set<std::string> AckedThroughStop(ServerFixture& f, int sig, int kind, size_t before_stop) {
  constexpr size_t kMiners = 16;
  std::atomic<bool> stop{false};
  std::atomic<size_t> count{0};
  std::vector<std::vector<std::string>> acked(kMiners);
  std::vector<std::thread> miners;
  for (size_t i = 0; i < kMiners; i++)
    miners.emplace_back(ReconnectingMiner, f.listen_port(), i, kind, std::cref(stop),
                        std::ref(count), &acked[i]);
  // The count is what makes the stop meaningful, not a pace: a loaded
  // machine may take long to reach it.
  for (auto end = Clock::now() + 120s; count.load() < before_stop && Clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  f.Signal(sig);
  const int status = f.Wait(60s);
  stop = true;
  for (auto& t : miners) t.join();
  EXPECT_EQ(status, 0);
  std::set<std::string> out;
  for (auto& a : acked) out.insert(a.begin(), a.end());
  EXPECT_GE(out.size(), before_stop);
  return out;
}

TEST_F(DbOutageE2E, StopWithMinersReconnectingLosesNoAcknowledgedShare) {
  StartWithMiners(0);
  db_.Kill();
  acked_ = AckedThroughStop(*f_, SIGTERM, 3, 2000);
  ASSERT_FALSE(HasFailure());
  const std::set<std::string> filed = FiledNonces();
  size_t missing = 0;
  for (const std::string& n : acked_) missing += filed.count(n) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << acked_.size() << " acknowledged shares";

  // The next start replays the file; killed part-way, the start after it
  // goes on from the first row not written. A share whose answer the miner
  // did not read before its connection closed may have a row too; none
  // has two.
  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  ASSERT_TRUE(f_->Start());
  size_t at_kill = 0;
  for (auto end = Clock::now() + 60s; at_kill == 0 && Clock::now() < end;) {
    auto n = f_->Sql(f_->shares_db(), "SELECT COUNT(*) FROM nexa_blk_detail");
    at_kill = n.empty() ? 0 : std::stoul(n[0]);
  }
  f_->Signal(SIGKILL);
  ASSERT_EQ(f_->Wait(30s), 128 + SIGKILL);
  ASSERT_GT(at_kill, 0u);
  std::printf("%zu acknowledged shares, %zu rows filed, killed with %zu replayed\n",
              acked_.size(), filed.size(), at_kill);
  ASSERT_TRUE(f_->Start());
  const std::map<std::string, int> rows = RowsByNonce(filed.size());
  for (const std::string& n : acked_) EXPECT_EQ(rows.count(n), 1u) << n;
  for (const auto& [n, c] : rows) EXPECT_EQ(c, 1) << n;
}

// The other stop signals, with the database up: every share acknowledged
// has its row in the table or in the recovery file at the exit.
TEST_F(DbOutageE2E, EveryStopSignalWithTheDatabaseUpLosesNoAcknowledgedShare) {
  int kind = 4;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    StartWithMiners(0);
    const std::set<std::string> acked = AckedThroughStop(*f_, sig, kind++, 1000);
    std::set<std::string> kept = FiledNonces();
    for (const std::string& n : f_->Sql(f_->shares_db(), "SELECT nonce FROM nexa_blk_detail"))
      kept.insert(n);
    size_t missing = 0;
    for (const std::string& n : acked) missing += kept.count(n) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged shares";
  }
}

// SIGKILL during an outage: rows of shares acknowledged more than a second
// before are in the recovery file already, and the next start writes each
// exactly once.
TEST_F(DbOutageE2E, KillDuringAnOutageLosesNoRowOlderThanASecond) {
  StartWithMiners(10);
  Round(false);
  const size_t written = acked_.size();
  ASSERT_EQ(RowsByNonce(written).size(), written);

  db_.Kill();
  const std::set<std::string> before = acked_;
  const auto killed = Clock::now();
  for (int i = 0; i < 3; i++) Round(true);
  std::set<std::string> waiting;
  for (const std::string& n : acked_)
    if (!before.count(n)) waiting.insert(n);
  const auto last_ack = Clock::now();
  // A second of waiting, a filer tick, and twice the time the machine took
  // to answer the shares, which grows when it is loaded.
  const auto bound = 1500ms + 2 * (last_ack - killed);
  auto all_filed = [&] {
    const std::set<std::string> filed = FiledNonces();
    for (const std::string& n : waiting)
      if (!filed.count(n)) return false;
    return true;
  };
  bool filed = all_filed();
  while (!filed && Clock::now() - last_ack < bound) {
    std::this_thread::sleep_for(20ms);
    filed = all_filed();
  }
  EXPECT_TRUE(filed) << FiledNonces().size() << " of " << waiting.size() << " rows filed within "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()
                     << " ms";
  f_->Signal(SIGKILL);
  ASSERT_EQ(f_->Wait(30s), 128 + SIGKILL);

  std::string err;
  ASSERT_TRUE(db_.Start(&err)) << err;
  miners_.clear();
  ASSERT_TRUE(f_->Start());
  ExpectOneRowPerAck(RowsByNonce(acked_.size()));
  for (int i = 0; i < 100 && std::ifstream(f_->dir().File(kRecoveryFile)).good(); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::ifstream(f_->dir().File(kRecoveryFile)).good());
}

}  // namespace
