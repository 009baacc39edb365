/*
 * Exercises reconnection by stopping a database server under a live context and by starting a
 * context while that server is already down. The fixture creates the pool database and writes a
 * configuration that names both servers. The tests then judge the outcome by return codes, by
 * which handle object is published, and by counting log lines.
 */
#include "internal/db/liveness.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/schema.h"
#include "tests/support/private_mariadb.h"

namespace db {
namespace {

using testing::CountLines;

// The pool database lives on a private server that the test stops and
// starts; the shares database on the shared one.
class LivenessTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string err;
    ASSERT_TRUE(priv_.Start(&err)) << err;
    // The connection text names no database, because the pool database does not exist until the
    // next statement creates it.
    auto [h, oerr] = OpenPoolDb("mysql", priv_.user() + ":" + priv_.password() + "@tcp(" +
                                             priv_.host() + ":" + std::to_string(priv_.port()) +
                                             ")/?charset=utf8");
    ASSERT_FALSE(oerr);
    ASSERT_FALSE(h->Exec("CREATE DATABASE " + pool_, {}, nullptr));
    h->ClosePoolDb();
    std::string shares_ep = "{\"ip\":\"" + env_.host + "\",\"port\":" + std::to_string(env_.port) +
                            ",\"username\":\"" + env_.user + "\",\"password\":\"" +
                            env_.password + "\",\"dbname\":\"" + shares_ + "\"}";
    dir_.Write("db.conf",
               "{\"log\":{\"level\":\"info\",\"outputs\":[\"stdout\"]},\"db\":{\"ip\":\"" +
                   priv_.host() + "\",\"port\":" + std::to_string(priv_.port()) +
                   ",\"username\":\"" + priv_.user() + "\",\"password\":\"" + priv_.password() +
                   "\",\"dbname\":\"" + pool_ + "\"},\"shares\":" + shares_ep + "}");
  }
  // Must equal what RedactConnText makes of the pool's connection text, since the tests match it
  // against logged text.
  std::string PoolLogText() const {
    return priv_.user() + "@tcp(" + priv_.host() + ":" + std::to_string(priv_.port()) + ")/" +
           pool_ + "?charset=utf8";
  }
  testenv::PrivateMariaDb priv_;
};

TEST_F(LivenessTest, DatabaseDownThenBack) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  ASSERT_EQ(CheckPoolDbAlive(*ctx), 0);
  // Holding this reference keeps the old handle alive after its replacement, so its closed state
  // can be examined below.
  auto before = ctx->PoolHandle();

  priv_.Stop();
  auto t0 = std::chrono::steady_clock::now();
  std::string why;
  EXPECT_EQ(CheckPoolDbAlive(*ctx, &why), -1);
  EXPECT_NE(why.find("Can't connect"), std::string::npos) << why;  // the client's own reason
  // Three failed pings, the reopen, three more: two rounds of 600 ms pauses.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(CheckSharesDbAlive(*ctx), 0);  // the other database is not affected
  EXPECT_TRUE(before->closed());           // replaced: a valid object that refuses work
  EXPECT_EQ(before->Ping().text(), kErrClosed);
  // This second failing check is why the log counts below are 2 and not 1.
  EXPECT_EQ(CheckPoolDbAlive(*ctx), -1);  // the next check tries again
  auto log = Log();
  EXPECT_EQ(CountLines(log, "error", "reconnect ping db", "failed"), 2);
  // Both failures must log the very text that the first check returned in why.
  EXPECT_EQ(CountLines(log, "error", "err", why), 2);
  EXPECT_EQ(CountLines(log, "info", "reconnect db sucess"), 0);

  std::string err;
  ASSERT_TRUE(priv_.Start(&err)) << err;
  // The handle left in the slot by the last failed check; a successful check has to publish a
  // different object.
  auto down = ctx->PoolHandle();
  EXPECT_EQ(CheckPoolDbAlive(*ctx), 0);
  EXPECT_NE(ctx->PoolHandle(), down);
  EXPECT_EQ(ctx->PoolHandle()->Logg, ctx->Logg);
  EXPECT_FALSE(ctx->PoolHandle()->Exec("SELECT 1", {}, nullptr));
  // Had this check reconnected, the success line counted below would appear twice.
  EXPECT_EQ(CheckPoolDbAlive(*ctx), 0);  // alive: no further reconnect

  log = Log();
  EXPECT_EQ(CountLines(log, "info", "reconnect db sucess", PoolLogText()), 1);
  std::string text = dir_.Read("logs/nexa/db.log");
  EXPECT_EQ(text.find(priv_.password()), std::string::npos);
  EXPECT_EQ(text.find(env_.password), std::string::npos);
}

// The first context runs while both servers are up, only to create the shares table. The row with
// height 42 is added before the pool server stops, so the second start has something to read from
// the shares database.
TEST_F(LivenessTest, PoolDownAtStartSharesReadNormally) {
  {
    auto first = Init();
    ASSERT_TRUE(first);
    ASSERT_FALSE(CreateTable(*first, "blk_detail", "nexa"));
    Finish(*first);
  }
  ASSERT_FALSE(Admin(shares_)->Exec("INSERT INTO nexa_blk_detail (date,height) VALUES (NOW(),42)",
                                    {}, nullptr));
  priv_.Stop();
  // Marks where the first start's log lines end, so that the counts below cover the second start
  // alone.
  size_t before = Log().size();
  ::testing::internal::CaptureStderr();
  auto ctx = Init();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ctx);  // an unreachable database does not stop the start
  // Where the start is watched: which database, and the client's reason.
  EXPECT_NE(err.find(" [db],open db err: " + PoolLogText() + ": Error "), std::string::npos) << err;
  // Searching again from one character past the first match finds nothing, so the message was
  // printed exactly once.
  EXPECT_EQ(err.find("open db err", err.find("open db err") + 1), std::string::npos) << err;
  auto log = Log();
  std::vector<utility::json::Value> fresh(log.begin() + static_cast<long>(before), log.end());
  EXPECT_EQ(CountLines(fresh, "error", "Pool db ", "disconnected"), 1);
  EXPECT_EQ(CountLines(fresh, "error", "reconnect ping db", "failed"), 1);
  // The height comes from the inserted shares row, although the pool database is unreachable.
  EXPECT_EQ(ctx->LastBlockDetailHeight, 42);
  EXPECT_EQ(CountLines(fresh, "warn", "check table existence failed:", "nexa_miners"), 1);
}

}  // namespace
}  // namespace db
