// A privilege of the server's database user taken away and granted back,
// with the real server program and a private MariaDB whose user has
// database-level grants only (MariaDB gives those to a session when it
// starts): the rows of the shares acknowledged meanwhile wait, and once the
// grant is back they are written within a few retries, without a restart,
// each once. The refusal is logged about once a second, not at every retry.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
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

const std::string kWho = testenv::kServerUser;
const std::string kHeader = std::string(62, '1') + "ab";  // the job's header

// The outage job at another height.
std::string JobAt(int height) {
  std::string job = testenv::OutageJob();
  const std::string from = "\"height\":5000";
  job.replace(job.find(from), from.size(), "\"height\":" + std::to_string(height));
  return job;
}

class DetailGrantE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(db_.Start(&err)) << err;
    f_ = testenv::OutageServer(POOL_SERVER_BIN, db_);
    ASSERT_TRUE(testenv::UseServerUser(
        *f_, db_, "SELECT, INSERT, CREATE, DROP, ALTER, INDEX, UPDATE, DELETE", &err))
        << err;
  }

  void TearDown() override {
    if (f_->Running()) {
      f_->Signal(SIGTERM);
      if (f_->Wait(60s) < 0) f_->Signal(SIGKILL);
      f_->Wait(10s);
    }
    EXPECT_EQ(testenv::SanitizerReport(*f_), "");
    f_.reset();
  }

  void StartServer() {
    std::string err;
    ASSERT_TRUE(testenv::StartWithJob(*f_, &err)) << err;
  }

  void ConnectMiners(size_t n) {
    for (size_t i = 0; i < n; i++) {
      std::unique_ptr<StratumConn> c = testenv::AuthorizedMiner(*f_, User(i));
      ASSERT_TRUE(c) << i << f_->ModuleLog("server");
      miners_.push_back(std::move(c));
    }
  }
  static std::string User(size_t i) { return "usr" + std::to_string(i); }

  void Root(const std::string& sql) {
    std::string err;
    EXPECT_TRUE(db_.RootSql(sql, nullptr, &err)) << sql << ": " << err;
  }

  // Ends every session of the server's user, so that a revoke applies.
  void KillSessions() {
    std::string list, err;
    ASSERT_TRUE(db_.RootSql("SELECT id FROM information_schema.processlist WHERE user = 'pserver'",
                            &list, &err))
        << err;
    for (size_t at = 0; at < list.size();) {
      const size_t nl = list.find('\n', at);
      const std::string id = list.substr(at, nl - at);
      if (!id.empty()) (void)db_.RootSql("KILL " + id, nullptr, &err);  // may be gone already
      at = nl == std::string::npos ? list.size() : nl + 1;
    }
  }

  // A new job at height; every miner takes its notify and submits to it.
  void NewJob(int height) {
    ASSERT_TRUE(f_->Publish({"jobnexa", JobAt(height)}));
    for (auto& m : miners_) {
      std::optional<std::string> line = m->ReadUntil("\"mining.notify\"", 10s);
      ASSERT_TRUE(line);
      const std::string key = "\"params\":[\"";
      const size_t at = line->find(key);
      ASSERT_NE(at, std::string::npos) << *line;
      job_ = line->substr(at + key.size(), 8);
    }
  }

  // One share from every miner; waits for every answer.
  void Round() {
    const int id = 10 + round_;
    for (size_t i = 0; i < miners_.size(); i++) {
      const std::string nonce = testenv::OutageNonce(i, round_, 1);
      EXPECT_TRUE(miners_[i]->Send(testenv::SubmitLine(User(i), id, job_, nonce)));
    }
    for (size_t i = 0; i < miners_.size(); i++) {
      const bool ack = miners_[i]->ReadUntil(testenv::AckLine(id), 5s).has_value();
      EXPECT_TRUE(ack) << "miner " << i << " round " << round_;
      if (ack) acked_.push_back(testenv::OutageNonce(i, round_, 1));
    }
    ++round_;
  }
  void Rounds(Clock::duration d) {
    for (auto end = Clock::now() + d; Clock::now() < end && !HasFailure();) {
      Round();
      std::this_thread::sleep_for(100ms);
    }
  }

  std::vector<std::string> Sql(const std::string& statement) const {
    return f_->Sql(f_->shares_db(), statement);
  }
  size_t Count(const std::string& table) const {
    auto n = Sql("SELECT COUNT(*) FROM " + table);
    return n.empty() ? 0 : std::stoul(n[0]);
  }

  // nonce -> rows, across the live table and its archives, once they
  // number want (or after the timeout).
  std::map<std::string, int> RowsByNonce(size_t want, Clock::duration timeout) const {
    std::map<std::string, int> rows;
    for (auto end = Clock::now() + timeout;;) {
      rows.clear();
      size_t total = 0;
      std::string from;
      for (const std::string& t : Sql("SHOW TABLES LIKE 'nexa_bl%_detail%'")) {
        if (t != "nexa_blk_detail" && t.rfind("nexa_block_detail_", 0) != 0) continue;
        from += (from.empty() ? "" : " UNION ALL ") + std::string("SELECT nonce FROM ") + t;
      }
      for (const std::string& line :
           from.empty() ? std::vector<std::string>()
                        : Sql("SELECT nonce, COUNT(*) FROM (" + from + ") AS t GROUP BY nonce")) {
        const size_t tab = line.find('\t');
        const int n = std::stoi(line.substr(tab + 1));
        rows[line.substr(0, tab)] = n;
        total += static_cast<size_t>(n);
      }
      if (total >= want || Clock::now() > end) return rows;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Every acknowledged share has one row, within `within` of now.
  void ExpectEveryShareOnce(Clock::duration within) {
    const auto start = Clock::now();
    const std::map<std::string, int> rows = RowsByNonce(acked_.size(), within);
    std::printf("%zu rows in the tables after %lld ms\n", acked_.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - start)
                                           .count()));
    testenv::ExpectOneRowEach(acked_, rows);
  }

  // Lines of the "db" log with needle, from byte `from` on.
  size_t LinesSince(size_t from, std::string_view needle) const {
    const std::string log = f_->ModuleLog("db");
    return testenv::CountOf(std::string_view(log).substr(std::min(from, log.size())), needle);
  }
  size_t ErrorLinesSince(size_t from) const { return LinesSince(from, "\"level\":\"error\""); }

  // Takes the privilege away for a spell of rounds, then grants it back:
  // the spell's rows wait (the table takes hardly any), the refusal is
  // logged about once a second, and every row is written within a few
  // retries of the grant.
  void RefusalSpell(const std::string& revoke, const std::string& grant) {
    const size_t acked_before = acked_.size();
    const size_t log_from = f_->ModuleLog("db").size();
    Root(revoke);
    KillSessions();
    const auto start = Clock::now();
    Rounds(kSpell);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t errors = ErrorLinesSince(log_from);
    const size_t written = RowsByNonce(0, 0s).size();
    EXPECT_LT(written, acked_before + (acked_.size() - acked_before) / 2)
        << "the refusal did not hold";
    std::printf("%zu shares acknowledged in %.1f s of refusal, %zu error lines logged, %zu "
                "repeats\n",
                acked_.size() - acked_before, secs, errors,
                LinesSince(log_from, "\"blk_detail rows refused\""));
    // The first refusal's own lines, then one line a second.
    EXPECT_LE(static_cast<double>(errors), secs + 6) << f_->ModuleLog("db").substr(log_from);

    Root(grant);
    // A few retries (half a second apart), with room for a slow machine;
    // without a new session the grant is never seen.
    ExpectEveryShareOnce(15s);
  }

  static constexpr Clock::duration kSpell = 5s;

  testenv::PrivateMariaDb db_;
  std::unique_ptr<ServerFixture> f_;
  std::vector<std::unique_ptr<StratumConn>> miners_;
  std::vector<std::string> acked_;
  std::string job_ = "00000000";
  int round_ = 0;
};

TEST_F(DetailGrantE2E, InsertGrantedBackIsSeenWithoutARestart) {
  StartServer();
  ConnectMiners(10);
  Round();
  ExpectEveryShareOnce(30s);
  ASSERT_FALSE(HasFailure());

  RefusalSpell("REVOKE INSERT ON " + f_->shares_db() + ".* FROM " + kWho,
               "GRANT INSERT ON " + f_->shares_db() + ".* TO " + kWho);
  EXPECT_TRUE(f_->Running());
}

// The rotation after CREATE was taken away: the live table is renamed to
// its archive (allowed on that name alone), but the new live table cannot
// be made (1142); once CREATE is back the table is made and the rows go in.
TEST_F(DetailGrantE2E, CreateGrantedBackDuringARotationIsSeenWithoutARestart) {
  // A first run leaves a row at the job's height, where the next start
  // puts the rotation mark.
  StartServer();
  ConnectMiners(1);
  Round();
  ExpectEveryShareOnce(30s);
  miners_.clear();
  f_->Signal(SIGTERM);
  ASSERT_EQ(f_->Wait(60s), 0) << f_->RawStderr();
  job_ = "00000000";

  StartServer();
  ConnectMiners(10);
  Round();
  ExpectEveryShareOnce(30s);
  ASSERT_FALSE(HasFailure());

  const std::string archive = f_->shares_db() + ".nexa_block_detail_5000_5100";
  Root("GRANT CREATE, INSERT ON " + archive + " TO " + kWho);
  const size_t before = acked_.size();
  const size_t acked_before = acked_.size();
  const size_t log_from = f_->ModuleLog("db").size();
  Root("REVOKE CREATE ON " + f_->shares_db() + ".* FROM " + kWho);
  KillSessions();
  NewJob(5101);
  ASSERT_FALSE(HasFailure());
  const auto start = Clock::now();
  Rounds(kSpell);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t errors = ErrorLinesSince(log_from);
  // The rename went through; the new live table is not there.
  EXPECT_EQ(Count("nexa_block_detail_5000_5100"), before);
  EXPECT_TRUE(Sql("SHOW TABLES LIKE 'nexa_blk_detail'").empty());
  std::printf("%zu shares acknowledged in %.1f s of refusal, %zu error lines logged, %zu repeats\n",
              acked_.size() - acked_before, secs, errors,
              LinesSince(log_from, "\"blk_detail rows refused\""));
  EXPECT_LE(static_cast<double>(errors), secs + 6) << f_->ModuleLog("db").substr(log_from);

  Root("GRANT CREATE ON " + f_->shares_db() + ".* TO " + kWho);
  ExpectEveryShareOnce(15s);
  EXPECT_EQ(Count("nexa_blk_detail"), acked_.size() - before);
  EXPECT_EQ(Sql("SELECT `from`, `to` FROM nexa_blk_height_detail"),
            std::vector<std::string>{"5000\t5101"});
  EXPECT_TRUE(f_->Running());
}

}  // namespace
