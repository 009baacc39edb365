/*
 * Checks the parts of the server that can be called without starting it: the coin table, the
 * listen address check, one step of the watchdog and the setup of a new miner for both coins. The
 * tests that need server state build their own ServerContext, so counters and flags begin afresh
 * in each and ServerCtx is not touched. Some outcomes are also checked in the log, which goes to a
 * temporary file and is read back as text. The miner setup logs through the coin's own logg
 * pointer, which is set before InitMiner is called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/server/alph/alph.h"
#include "internal/server/listener.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/server.h"
#include "internal/utility/logger.h"
#include "tests/support/testenv.h"

namespace {

// A logger writing into a temp directory, read back by the tests.
struct TestLog {
  // Declared first, so the directory exists before the writer opens a file in it and is destroyed
  // after the other members.
  testenv::TempDir dir;
  std::shared_ptr<utility::RotatingWriter> writer;
  std::shared_ptr<utility::Logger> logger;

  TestLog() {
    writer = std::make_shared<utility::RotatingWriter>(dir.File("server.log"),
                                                       utility::LogRotateConfig{});
    std::string err;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and does not compile in
    // a constructor.
    EXPECT_TRUE(writer->Open(&err)) << err;
    utility::LoggerSettings s;
    s.Level = "debug";
    s.Outputs = {"stdout"};
    logger = std::make_shared<utility::Logger>(writer, s, utility::LogLevel::Debug);
  }
  std::string Text() {
    // Brings the lines logged so far into the file before it is read.
    writer->Sync();
    return dir.Read("server.log");
  }
};

TEST(CoinTable, RowsAndExactLookup) {
  ASSERT_EQ(server::coinobjs.size(), 2u);
  EXPECT_EQ(server::coinobjs[0].Coin, "nexa");
  EXPECT_EQ(server::coinobjs[1].Coin, "alph");
  // Compares addresses: the lookup must return the row of the table itself, not a copy.
  EXPECT_EQ(server::FindCoinObj("alph"), &server::coinobjs[1]);
  EXPECT_EQ(server::FindCoinObj("nexa"), &server::coinobjs[0]);
  // Near misses in case, trailing space and length, and the empty name, which must not match as a
  // prefix.
  for (const char* name : {"Alph", "NEXA", "alph ", "", "nex"}) {
    EXPECT_EQ(server::FindCoinObj(name), nullptr) << name;
  }
  for (const coin::CoinObj& row : server::coinobjs) {
    // Start calls a row's Init and Start without testing them, so a row with an empty hook would
    // fail only at run time.
    EXPECT_TRUE(row.Init && row.Start && row.Stop && row.InitMiner && row.HandleMinerSubscribe &&
                row.HandleMinerAuth && row.HandleMinerSubmit && row.SetDifficulty &&
                row.Notify && row.HandleJobMsg && row.IsMhsLow && row.GetBlockInterval)
        << row.Coin;
    EXPECT_EQ(row.GetBlockInterval(), 180) << row.Coin;
  }
}

TEST(CoinTable, IsMhsLowBelowOneOnly) {
  struct Case {
    double mhs;
    bool low;
  };
  for (const coin::CoinObj& row : server::coinobjs) {
    // 1.0 itself is not low; 0.999 is.
    for (Case c : {Case{0, true}, Case{0.999, true}, Case{1.0, false}, Case{5, false}}) {
      coin::MinerObj m;
      m.Windows[coin::W5M].Mhs = c.mhs;
      EXPECT_EQ(row.IsMhsLow(m), c.low) << row.Coin << " " << c.mhs;
    }
  }
}

// With the interval 180 the 182nd consecutive check without a job stops
// the server; the 181st does not. A job resets the count.
// The listen address of server.conf: a port 1-65535 in decimal, never
// taken modulo 65536 nor by a service name.
TEST(ListenAddress, PortOneTo65535Only) {
  // The host may be empty, an IPv6 address in brackets or a plain name; the port decides.
  for (const char* ok : {"127.0.0.1:1", "127.0.0.1:65535", ":7777", "[::1]:7777", "pool:3333"}) {
    std::string err;
    EXPECT_TRUE(server::CheckListenAddress(ok, &err)) << ok << ": " << err;
  }
  struct Case {
    const char* addr;
    const char* err;
  } refused[] = {
      {"127.0.0.1:70000", R"(listen address "127.0.0.1:70000": port out of range 1-65535)"},
      {"127.0.0.1:65536", R"(listen address "127.0.0.1:65536": port out of range 1-65535)"},
      {"127.0.0.1:0", R"(listen address "127.0.0.1:0": port out of range 1-65535)"},
      {"127.0.0.1:", R"(listen address "127.0.0.1:": missing port)"},
      {"127.0.0.1:-80", R"(listen address "127.0.0.1:-80": port out of range 1-65535)"},
      {"127.0.0.1:http", R"(listen address "127.0.0.1:http": port out of range 1-65535)"},
      {"127.0.0.1", R"(listen address "127.0.0.1": missing port)"},
      {"", R"(listen address "": missing port)"},
  };
  // 70000 modulo 65536 is 4464, a usable port, so a check made after narrowing to 16 bits would
  // let it through. "Missing" is kept for an absent colon or nothing after it; "-80" and "http"
  // count as out of range.
  for (const Case& c : refused) {
    std::string err;
    EXPECT_FALSE(server::CheckListenAddress(c.addr, &err)) << c.addr;
    EXPECT_EQ(err, c.err);
  }
}

TEST(Watchdog, LimitIsTheCheckAfterTheInterval) {
  TestLog log;
  coin::ServerContext s;
  s.Logg = log.logger;
  // The watchdog takes its interval of 180 from the coin row, so the row must be set before the
  // first check.
  s.CoinCtx = server::coinobjs[0];

  int64_t count = 0;
  for (int check = 1; check <= 181; ++check) {
    ASSERT_EQ(server::living_check(s, count), server::LivingCheck::kContinue) << check;
  }
  EXPECT_EQ(server::living_check(s, count), server::LivingCheck::kExpired);
  EXPECT_NE(log.Text().find(R"("ServerLivingHandler exited":"timer expired")"), std::string::npos);

  // The count belongs to the caller and is not cleared on expiry, so the second round resets it by
  // hand.
  count = 0;
  for (int check = 1; check <= 100; ++check) (void)server::living_check(s, count);  // counts up
  s.FlagAliving.store(1);  // a job arrives
  EXPECT_EQ(server::living_check(s, count), server::LivingCheck::kContinue);
  EXPECT_EQ(count, 0);
  // The check consumes the flag, so one job resets the count once and the next check needs a new
  // job.
  EXPECT_EQ(s.FlagAliving.load(), 0);
  // The full 181 checks pass again. Had the count stayed at 100, the 82nd of them would have
  // expired.
  for (int check = 1; check <= 181; ++check) {
    ASSERT_EQ(server::living_check(s, count), server::LivingCheck::kContinue) << check;
  }
  EXPECT_EQ(server::living_check(s, count), server::LivingCheck::kExpired);

  // The count is still past the limit here, so this also shows that the exit flag is tested ahead
  // of the expiry.
  s.FlagAlivingExit.store(1);
  EXPECT_EQ(server::living_check(s, count), server::LivingCheck::kExit);
  EXPECT_NE(log.Text().find(R"("ServerLivingHandler exited":"exit")"), std::string::npos);
}

// Extranonce1 from the counter, least significant byte first; the share
// target from the difficulty; the server's coin job copied in.
TEST(InitMiner, ExtranonceTargetAndJobCopy) {
  TestLog log;
  coin::ServerContext s;
  s.Logg = log.logger;
  nexa::logg = log.logger;
  alph::logg = log.logger;
  s.JobState.NexaJob.NBits = "1d00ffff";
  s.JobState.AlphJob.JobId = "a1";

  // Eight bytes in hex; the counter's lowest byte comes first, so 1 gives "01" followed by seven
  // zero bytes.
  const char* want[] = {"0000000000000000", "0100000000000000", "0200000000000000"};
  for (int i = 0; i < 3; ++i) {
    coin::MinerObj m;
    // InitMiner takes the counter and the job from this context, so the pointer has to be set
    // first.
    m.Server = &s;
    m.Diff.Difficulty = 1;
    nexa::InitMiner(m);
    EXPECT_EQ(m.JobState.Job.Extranonce1, want[i]);
    EXPECT_FALSE(m.Diff.Target.IsZero());
    EXPECT_TRUE(m.ServerTarget.IsZero());
    EXPECT_EQ(m.JobState.NexaJob().NBits, "1d00ffff");
  }
  // 256 is 0x0100, which needs a second byte: written lowest first it is 00 01, hence
  // "0001000000000000".
  s.Extranonce1 = 256;
  coin::MinerObj a;
  a.Server = &s;
  a.Diff.Difficulty = 2;
  alph::InitMiner(a);
  EXPECT_EQ(a.JobState.Job.Extranonce1, "0001000000000000");
  EXPECT_EQ(a.JobState.AlphJob().JobId, "a1");
  // The miner gets the value from before the increment, and the counter moves on by one.
  EXPECT_EQ(s.Extranonce1, 257u);
  EXPECT_NE(log.Text().find(R"("msg":"[target]")"), std::string::npos);
}

TEST(InitMiner, DifficultyZeroGetsNoTargetAndNoJob) {
  TestLog log;
  coin::ServerContext s;
  nexa::logg = log.logger;
  s.JobState.NexaJob.NBits = "1d00ffff";
  coin::MinerObj m;
  m.Server = &s;
  m.Diff.Difficulty = 0;
  nexa::InitMiner(m);
  EXPECT_EQ(m.JobState.Job.Extranonce1, "0000000000000000");
  EXPECT_TRUE(m.Diff.Target.IsZero());
  // The server has a job with NBits set, yet the miner gets none: the setup ends at the failed
  // target, before the job is copied.
  EXPECT_EQ(m.JobState.NexaJob().NBits, "");
  EXPECT_NE(log.Text().find(R"("DiffToTarget":)"), std::string::npos) << log.Text();
  // The extranonce is taken before the target is computed, so even a failed setup uses up a number
  // and the next miner gets a different one.
  EXPECT_EQ(s.Extranonce1, 1u);
}

}  // namespace
