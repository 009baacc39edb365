// Test helpers of the persistence side (tests only): per-test databases on
// the shared MariaDB, a working directory with db.conf, and the "db" log
// read back as JSON lines.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/context.h"
#include "internal/db/datetime.h"
#include "internal/db/pool_db.h"
#include "internal/utility/json.h"
#include "internal/utility/rotating_writer.h"
#include "tests/support/testenv.h"

namespace db::testing {

inline std::string DbConfJson(const std::string& host, int port, const std::string& user,
                              const std::string& password, const std::string& pool,
                              const std::string& shares) {
  auto ep = [&](const std::string& name) {
    return "{\"ip\":\"" + host + "\",\"port\":" + std::to_string(port) + ",\"username\":\"" + user +
           "\",\"password\":\"" + password + "\",\"dbname\":\"" + name + "\"}";
  };
  return "{\"log\":{\"level\":\"debug\",\"outputs\":[\"stdout\"]},\"db\":" + ep(pool) +
         ",\"shares\":" + ep(shares) + ",\"logrotate\":{\"maxsize\":10}}";
}

inline std::vector<utility::json::Value> ReadLogLines(const std::string& path) {
  std::vector<utility::json::Value> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    utility::json::Value v;
    if (utility::json::Parse(line, v)) out.push_back(std::move(v));
  }
  return out;
}

// Lines of a level carrying key (and, when value is given, that text).
inline int CountLines(const std::vector<utility::json::Value>& lines, const std::string& level,
                      const std::string& key, const std::string* value = nullptr) {
  int n = 0;
  for (const auto& l : lines) {
    if (!l.is_object() || l.value("level", "") != level || l.value("msg", "") != "[db]") continue;
    auto it = l.find(key);
    if (it == l.end()) continue;
    if (value && !(it->is_string() && it->get<std::string>() == *value)) continue;
    ++n;
  }
  return n;
}
inline int CountLines(const std::vector<utility::json::Value>& lines, const std::string& level,
                      const std::string& key, const std::string& value) {
  return CountLines(lines, level, key, &value);
}

// A working directory with db.conf naming two fresh databases of the
// shared server; the test runs inside it (the "db" log is written there).
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testenv::Mysql();
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    pool_ = testenv::UniqueName("tpool");
    shares_ = testenv::UniqueName("tshares");
    admin_ = Admin("");
    ASSERT_FALSE(admin_->Exec("CREATE DATABASE " + pool_, {}, nullptr));
    ASSERT_FALSE(admin_->Exec("CREATE DATABASE " + shares_, {}, nullptr));
    WriteConf(env_.host, env_.port);
  }

  void TearDown() override {
    for (auto& c : contexts_) Finish(*c);
    // Clean-up: a database left behind has a name of its own.
    (void)admin_->Exec("DROP DATABASE IF EXISTS " + pool_, {}, nullptr);
    (void)admin_->Exec("DROP DATABASE IF EXISTS " + shares_, {}, nullptr);
    admin_->ClosePoolDb();
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
  }

  void WriteConf(const std::string& host, int port) {
    dir_.Write("db.conf", DbConfJson(host, port, env_.user, env_.password, pool_, shares_));
  }

  std::shared_ptr<PoolDb> Admin(const std::string& dbname) {
    auto [h, err] = OpenPoolDb("mysql", env_.user + ":" + env_.password + "@tcp(" + env_.host +
                                            ":" + std::to_string(env_.port) + ")/" + dbname +
                                            "?charset=utf8");
    EXPECT_FALSE(err) << err.text();
    return h;
  }

  std::shared_ptr<DbContext> Init(const std::string& coin = "nexa",
                                  const std::string& module = "server") {
    auto ctx = InitDb(coin, module);
    if (ctx) contexts_.push_back(ctx);
    return ctx;
  }

  // Stops a context and waits until its writers have ended.
  static void Finish(DbContext& ctx) {
    if (!ctx.DbExit.load()) StopDb(ctx, ctx.Coin, "server");
    for (int i = 0; i < 200 && ctx.RunningWriters.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<utility::json::Value> Log(const std::string& coin = "nexa") const {
    utility::RotatingWriter::FlushAll();  // lines still queued by the log writers
    return ReadLogLines(dir_.File("logs/" + coin + "/db.log"));
  }

  // The first column of every row of a query on the pool (or shares) db.
  std::vector<std::string> Column(const std::string& db, const std::string& sql) {
    auto h = Admin(db);
    Rows rows;
    Error err = h->Query(sql, {}, &rows);
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> out;
    for (auto& r : rows.Data) out.push_back(r[0].value_or("NULL"));
    h->ClosePoolDb();
    return out;
  }

  testenv::MysqlEnv env_;
  testenv::TempDir dir_;
  std::string old_cwd_;
  std::string pool_, shares_;
  std::shared_ptr<PoolDb> admin_;
  std::vector<std::shared_ptr<DbContext>> contexts_;
};

// A block-detail row of user alice, rig1, stamped now.
inline BlkDetail_db_msg DetailRow(int64_t height, const std::string& nonce) {
  BlkDetail_db_msg r;
  r.Msg = "blk_detail";
  r.MinerType = "nexa";
  r.Date = ZonedTime::Now();
  r.Height = height;
  r.Hash = "h" + nonce;
  r.User = "alice";
  r.Miner = "rig1";
  r.Index = "0";
  r.Miner_diff = 16;
  r.Pool_diff = 1;
  r.Nonce = nonce;
  r.SubIdx = -1;
  return r;
}

// A local wall-clock text ("2024-03-01 13:34:56") as a time; fails the test
// when it does not parse.
inline utility::ZonedTime Local(const char* text) {
  utility::ZonedTime t;
  std::string err;
  EXPECT_TRUE(ParseLocalDateText(text, &t, &err)) << text << ": " << err;
  return t;
}

}  // namespace db::testing
