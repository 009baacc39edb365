// One server per folder, with the real server program: a second server
// started in a running server's folder (its server.conf given other ports,
// as an operator or a supervisor might) exits at once with status 1 and a
// line naming the folder and the holder, before it reads the recovery file
// or writes to the database; the first goes on. The same holds when the
// lock file was deleted meanwhile (a stale-lock clean-up).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using testenv::ServerFixture;

constexpr const char* kRecoveryFile = "blk_detail_recovery.jsonl";

std::string Row(int n) {
  return "{\"Id\":0,\"Msg\":\"blk_detail\",\"MinerType\":\"nexa\",\"Date\":"
         "\"2024-03-09T10:00:00+01:00\",\"FromGroup\":0,\"ToGroup\":0,\"Height\":1101,"
         "\"Hash\":\"beef\",\"User\":\"bob\",\"Miner\":\"rig1\",\"Index\":\"0\",\"Success\":0,"
         "\"Miner_diff\":16,\"Pool_diff\":1,\"Nonce\":\"" +
         std::to_string(n) + "\",\"SubIdx\":-1}\n";
}

TEST(FolderClaimE2E, SecondServerInTheSameFolderExitsAtOnce) {
  struct Case {
    const char* name;
    bool lock_deleted;
  };
  for (const Case c : {Case{"lock file in place", false},
                       Case{"lock file deleted, as a stale-lock clean-up might", true}}) {
    SCOPED_TRACE(c.name);
    testenv::ServerOptions o;
    o.binary = POOL_SERVER_BIN;
    o.coin = "nexa";
    ServerFixture first(o);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitSubscribed(30s)) << first.RawStderr();
    const std::string folder = std::filesystem::canonical(first.dir().path()).string();
    const std::string lock = first.dir().File("blk_detail_recovery.lock");

    // Rows an earlier outage left: the running server took over none, so
    // any row in the table now would come from the second server's replay.
    std::string rows;
    for (int n = 0; n < 3; n++) rows += Row(n);
    first.dir().Write(kRecoveryFile, rows);
    if (c.lock_deleted) {
      ASSERT_TRUE(std::filesystem::remove(lock));
    }

    ServerFixture second(o);
    first.WriteServerConf(second.DefaultServerConf());
    ASSERT_TRUE(second.Start(first.dir().path()));
    EXPECT_EQ(second.Wait(10s), 1) << second.RawStderr();
    // The holder's pid goes with its file.
    const std::string holder = c.lock_deleted ? "" : " by pid " + std::to_string(first.pid());
    EXPECT_EQ(second.Stderr(), "[db] folder " + folder + " is in use: " + folder +
                                   "/blk_detail_recovery.lock is held" + holder + "\n");
    EXPECT_EQ(second.Stdout(), "");

    EXPECT_EQ(first.dir().Read(kRecoveryFile), rows);
    EXPECT_FALSE(std::filesystem::exists(first.dir().File(std::string(kRecoveryFile) + ".pos")));
    EXPECT_EQ(first.Sql(first.shares_db(), "SELECT COUNT(*) FROM nexa_blk_detail"),
              std::vector<std::string>{"0"});
    EXPECT_TRUE(first.Running());
    if (c.lock_deleted) {
      EXPECT_FALSE(std::filesystem::exists(lock));
    } else {
      EXPECT_EQ(first.dir().Read("blk_detail_recovery.lock"), std::to_string(first.pid()) + "\n");
    }

    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(60s), 0) << first.RawStderr();
  }
}

}  // namespace
