/*
 * Tests the connection text, the pool and the ping retries. The text tests need no server: they
 * build, redact and parse strings. The pool tests use the DbTest fixture to run real statements
 * and watch IdleCount to see whether connections are reused, kept after an error or dropped at
 * close. The ping test points a handle at a free local port and measures how long the attempts
 * take.
 */
#include "internal/db/pool_db.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/db/context.h"
#include "internal/db/datetime.h"
#include "internal/db/db_config.h"
#include "internal/db/db_testing.h"
#include "internal/db/liveness.h"
#include "tests/support/testenv.h"

namespace db {
namespace {

// The password contains '@', ':' and '/', the characters the parser cuts at, so the round trip
// fails if a cut is made at the wrong occurrence.
TEST(ConnTextTest, BuildsAndParsesTheStoredForm) {
  DbConfigInfo c{"10.0.0.7", 3307, "pool", "p@ss:w/rd", "pooldb"};
  EXPECT_EQ(ConnText(c), "pool:p@ss:w/rd@tcp(10.0.0.7:3307)/pooldb?charset=utf8");
  EXPECT_EQ(ConnTextNoPassword(c), "pool@tcp(10.0.0.7:3307)/pooldb?charset=utf8");
  EXPECT_EQ(RedactConnText(ConnText(c)), ConnTextNoPassword(c));

  ConnParams p;
  ASSERT_FALSE(ParseConnText(ConnText(c), &p));
  EXPECT_EQ(p.User, "pool");
  EXPECT_EQ(p.Password, "p@ss:w/rd");
  EXPECT_EQ(p.Host, "10.0.0.7");
  EXPECT_EQ(p.Port, 3307);
  EXPECT_EQ(p.Dbname, "pooldb");
  EXPECT_EQ(p.Charset, "utf8");
}

TEST(ConnTextTest, ParseCases) {
  // For rows with ok false, the host, port and db are fillers and are not compared. The "/a/b" row
  // fails because the cut falls at the last '/', leaving "tcp(h:1)/a", which does not end in ')'.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* db;
  } cases[] = {
      {":@tcp(:0)/?charset=utf8", true, "", 0, ""},  // db.conf without the endpoint
      {"u:p@tcp([::1]:3306)/d", true, "::1", 3306, "d"},
      {"u:p@tcp(h)/d", true, "h", 3306, "d"},
      {"u:p@tcp(h:1)/a/b?charset=utf8", false, "", 0, ""},  // '/' in the database name
      {"u:p@unix(/s)/d", false, "", 0, ""},
      {"u:p@tcp(h:x)/d", false, "", 0, ""},
      {"u:p@tcp(h:1)/d?timeout=1", false, "", 0, ""},
      {"no-slash", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    ConnParams p;
    Error err = ParseConnText(c.text, &p);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.text();
    if (!err && c.ok) {
      EXPECT_EQ(p.Host, c.host) << c.text;
      EXPECT_EQ(p.Port, c.port) << c.text;
      EXPECT_EQ(p.Dbname, c.db) << c.text;
    }
  }
  // The text is valid here, so the error can come only from the driver name.
  EXPECT_TRUE(OpenPoolDb("postgres", "u:p@tcp(h:1)/d").second);
}

class PoolDbTest : public testing::DbTest {};

// The steps build on each other: one thread runs them in turn, so the connection opened by the
// first ping serves the later statements and the idle count stays at 1 until the close.
TEST_F(PoolDbTest, StatementsShareIdleConnectionsAndCloseEndsThem) {
  auto h = Admin(pool_);
  EXPECT_EQ(h->IdleCount(), 0u);  // opening only parses the text
  ASSERT_FALSE(h->Ping());
  EXPECT_EQ(h->IdleCount(), 1u);
  ASSERT_FALSE(h->Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(16), ts DATETIME)", {},
                       nullptr));
  int64_t n = 0;
  ASSERT_FALSE(h->Exec("INSERT INTO t VALUES (?,?,?)",
                       {int64_t{1}, std::string("a'b"), std::chrono::system_clock::from_time_t(0)},
                       &n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(h->IdleCount(), 1u);

  Row row;
  ASSERT_FALSE(h->QueryRow("SELECT v, ts FROM t WHERE id = ?", {int64_t{1}}, &row));
  EXPECT_EQ(row[0], "a'b");
  EXPECT_EQ(row[1], "1970-01-01 00:00:00");  // time values are written as UTC
  // No row has id 2, so the query itself succeeds and QueryRow turns the empty result into
  // kErrNoRows.
  EXPECT_EQ(h->QueryRow("SELECT v FROM t WHERE id = ?", {int64_t{2}}, &row).text(), kErrNoRows);
  // Reuses primary key 1 to provoke a refusal by the server on a working connection.
  Error bad = h->Exec("INSERT INTO t VALUES (?,?,?)", {int64_t{1}, std::string("x"), int64_t{0}},
                      nullptr);
  EXPECT_NE(bad.text().find("Error 1062"), std::string::npos) << bad.text();
  EXPECT_EQ(h->IdleCount(), 1u);  // a server-side error keeps the connection

  auto [affected, uerr] = h->UpdatePoolDb("UPDATE t SET v = ? WHERE id >= ?",
                                          {std::string("z"), int64_t{0}});
  EXPECT_FALSE(uerr);
  EXPECT_EQ(affected, 1);

  h->ClosePoolDb();
  EXPECT_EQ(h->IdleCount(), 0u);
  EXPECT_EQ(h->Ping().text(), kErrClosed);
  EXPECT_EQ(h->Exec("SELECT 1", {}, nullptr).text(), kErrClosed);
  // Closing again must report no error.
  EXPECT_FALSE(h->ClosePoolDb());
}

// The table does not exist, so the server refuses the statement. The same error text must reach
// both the caller and exactly one log line.
TEST_F(PoolDbTest, QueryFailureIsLoggedAndReturned) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  auto [rows, err] = ctx->PoolHandle()->QueryPoolDb("SELECT * FROM no_such_table");
  EXPECT_TRUE(err);
  EXPECT_TRUE(rows.Data.empty());
  EXPECT_EQ(testing::CountLines(Log(), "error", "query db err", err.text()), 1);
}

TEST(PingTest, ExitFlagEndsTheRetriesAtOnce) {
  DbContext ctx;
  auto [h, err] = OpenPoolDb("mysql", "u:p@tcp(127.0.0.1:" + std::to_string(testenv::FreePort()) +
                                          ")/d?charset=utf8");
  ASSERT_FALSE(err);
  auto t0 = std::chrono::steady_clock::now();
  // The flag is not set yet, so this run goes through all its attempts and gives the time to
  // compare with.
  EXPECT_EQ(h->PingPoolDb(ctx), -1);
  auto without_flag = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(without_flag, std::chrono::milliseconds(600));  // three pauses of 200 ms

  ctx.DbExit.store(true);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h->PingPoolDb(ctx), -1);
  // Staying under 200 ms shows that not even one pause was completed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace db
