/*
 * Sends shares through HandleMinerSubmit on test connections and checks the outcome in the result,
 * the reply text and the miner's counters. The fixture supplies one server, one miner and a job
 * "1" at height 100 whose target no hash meets, so an accepted share stays a plain share until a
 * test swaps in the easy target. The replay and log tests build their own servers, since they need
 * two connections or a readable log. Reading the wire takes the replies off it in the order they
 * were sent.
 */
#include "internal/server/nexa/submit.h"

#include <czmq.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/config.h"
#include "internal/server/coin/vardiff_testutil.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/pow.h"
#include "internal/server/nexa/submit_testutil.h"
#include "internal/utility/hex.h"
#include "internal/utility/zmq.h"
#include "tests/support/testenv.h"

namespace nexa {
namespace {

using namespace submittest;

// Replies are compared as text, so the key order counts: id comes first here, while result comes
// first in Ack. Err(5, 21, "Job not found") gives {"id":5,"result":null,"error":[21,"Job not
// found",null]} and a line end.
std::string Err(int id, int code, const char* text) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":null,"error":[)" +
         std::to_string(code) + ",\"" + text + "\",null]}\n";
}
std::string Ack(int id) { return R"({"result":true,"id":)" + std::to_string(id) + ",\"error\":null}\n"; }

class NexaSubmitTest : public ::testing::Test {
 public:
  // Also called by hand between rejection cases. It puts back the fields that ReadyMiner and
  // ReadyServer set and stores job "1" again, but leaves the accept and error counters as they
  // are.
  void SetUp() override {
    auto cfg = std::make_shared<coin::ServerConfig>();
    cfg->Diff.DiffAdjustInterval = 10;
    config = cfg;
    // Points the global logg at this server's logger as well, which CheckShare reads on each
    // share.
    ReadyServer(server, cfg);
    ReadyMiner(m, "u1");
    AddJob("1", 100, kHardTarget);
  }

  // Tests call this with id "1" again to put another target, height or difficulty in place of the
  // fixture's job.
  void AddJob(const std::string& id, uint32_t height, const std::string& target,
              double job_diff = 0) {
    AddJobTo(m, id, height, target, job_diff);
  }

  // Leaves ntime empty, as the share check doesn't read it.
  coin::SubmitResult Submit(double id, const std::string& job, const std::string& nonce,
                            const std::string& en2 = "") {
    return HandleMinerSubmit(m, id, "u1.rig", job, en2, "", nonce);
  }

  std::shared_ptr<const coin::ServerConfig> config;
  // Declared before wire, which is built from it, and wire before m, which refers into it. Members
  // are built in this order and destroyed in reverse, so the server outlives the connection.
  coin::ServerContext server;
  coin::testutil::WireMiner wire{server, "m1"};
  coin::MinerObj& m = *wire.miner;
};

// A refusal has all three flags false, Handled included, even though the miner has been sent a
// reply.
void ExpectRejected(const coin::SubmitResult& r) {
  EXPECT_FALSE(r.Accepted);
  EXPECT_FALSE(r.Candidate);
  EXPECT_FALSE(r.Handled);
}

TEST_F(NexaSubmitTest, RejectionsReplyAndCountOnce) {
  struct Case {
    const char* name;
    std::function<void(NexaSubmitTest&)> setup;
    std::string job, nonce;
    std::string reply;
    // A pointer to member, so each case can name the one counter it expects to move.
    int64_t coin::ErrorCounters::*counter;
  };
  // Each case breaks one thing in an otherwise good share. Height 100 against a current height of
  // 102 is stale, while 101 still passes in JobOneBelowTheHeightPasses. Sixteen digits decode to 8
  // nonce bytes, short of the 16 the standard form needs. The two target cases get past hashing
  // and fail only because the target doesn't decode to 32 bytes, hence code 20 and not 27.
  const std::vector<Case> cases = {
      {"unauthorized", [](NexaSubmitTest& t) { t.m.Authorized = false; }, "1", kNonce,
       Err(5, 24, "Unauthorized worker") +
           R"({"id":null,"method":"client.reconnect","params":null})" + "\n",
       &coin::ErrorCounters::ErrOthers},
      {"job not found", [](NexaSubmitTest&) {}, "2", kNonce, Err(5, 21, "Job not found"),
       &coin::ErrorCounters::ErrStaleds},
      {"two below the height", [](NexaSubmitTest& t) { t.m.JobState.CurHeight = 102; }, "1", kNonce,
       Err(5, 34, "Job staled"), &coin::ErrorCounters::ErrStaleds},
      {"height 0 wraps", [](NexaSubmitTest& t) { t.m.JobState.CurHeight = 0; }, "1", kNonce,
       Err(5, 34, "Job staled"), &coin::ErrorCounters::ErrStaleds},
      {"low difficulty", [](NexaSubmitTest& t) { t.AddJob("1", 100, kHardTarget, 1e300); }, "1",
       kNonce, Err(5, 23, "Low difficulty share"), &coin::ErrorCounters::ErrLowDiffs},
      {"8-byte nonce", [](NexaSubmitTest&) {}, "1", "0011223344556677",
       Err(5, 27, "Illegal params"), &coin::ErrorCounters::ErrOthers},
      {"short header", [](NexaSubmitTest& t) {
         // Built by hand because AddJobTo always stores the full 32-byte header; "aabb" decodes to
         // 2 bytes.
         msg::NexaStratumJob j;
         j.Header = "aabb";
         j.Target = kHardTarget;
         j.Height = 100;
         t.m.Jobs.Store("1", coin::JobRecord(j));
       }, "1", kNonce, Err(5, 27, "Illegal params"), &coin::ErrorCounters::ErrOthers},
      {"target of 31 bytes", [](NexaSubmitTest& t) { t.AddJob("1", 100, std::string(62, 'f')); },
       "1", kNonce, Err(5, 20, "Other/Unknown"), &coin::ErrorCounters::ErrOthers},
      {"target with a bad digit", [](NexaSubmitTest& t) {
         // 60 + 2 + 2 = 64 characters, the right text length, so only the bad digits can cause the
         // refusal.
         t.AddJob("1", 100, std::string(60, 'f') + "zz" + "ff");
       }, "1", kNonce, Err(5, 20, "Other/Unknown"), &coin::ErrorCounters::ErrOthers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NexaSubmitTest& t = *this;
    // Reset the fixture miner to the pristine state for each case.
    SetUp();
    // Has to follow SetUp, which would otherwise undo the change the case makes.
    c.setup(t);
    ExpectRejected(Submit(5, c.job, c.nonce));
    EXPECT_EQ(wire.Read(), c.reply);
    EXPECT_EQ(m.Errors.*c.counter, 1);
    EXPECT_EQ(m.Accepts, 0);
    // An accepted share moves the status to "online", so the old value shows that a refusal leaves
    // it alone.
    EXPECT_EQ(m.Status, "authorized");
    // SetUp doesn't clear the counters and several cases share one, so a 1 left here would make
    // the next such case read 2.
    m.Errors.*c.counter = 0;
  }
}

// Credit is counted in difficulty, not in shares: one share at difficulty 8 adds 8 to each of the
// accept totals.
TEST_F(NexaSubmitTest, AcceptedShareAcksAndAccountsTheMinerDifficulty) {
  coin::SubmitResult r = Submit(3, "1", kNonce);
  EXPECT_TRUE(r.Accepted);
  EXPECT_FALSE(r.Candidate);
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(wire.Read(), Ack(3));
  EXPECT_EQ(m.Status, "online");
  EXPECT_EQ(m.Accepts, 8);
  EXPECT_EQ(m.M5Accepts, 8);
  EXPECT_EQ(m.Diff.VarDiffOpt.SubmitShares, 8);
  EXPECT_EQ(m.Diff.VarDiffOpt.Uptimes, 1);  // came sooner than the interval
  // The miner has only just started, and the expected rate is that of one second: 8 * 4294967295 /
  // 1e6, about 34359.7.
  EXPECT_DOUBLE_EQ(m.AverageHashrate, 8 * 4294967295.0 / 1e6);
  EXPECT_EQ(m.LastNonce, kNonce);
  // Both indexes count block candidates, so a plain share leaves them at 0.
  EXPECT_EQ(server.SubIdx.load(), 0);
  EXPECT_EQ(m.SubmitIndex, 0u);
}

// The same work is credited once, whatever text it comes in and whichever
// connection sends it. Each case runs its steps in order on a fresh server
// with two miners; the replies are checked byte for byte.
TEST(NexaReplayedShares, SameWorkIsCreditedOnce) {
  using coin::testutil::Upper;
  const std::string a = kNonce;
  const std::string b = "ff112233445566778899aabbccddeeff";
  struct Step {
    int conn;  // 0 or 1
    std::string job, nonce, en2;
    int code;  // 0: acknowledged
  };
  struct Case {
    const char* name;
    std::string protocol;
    std::vector<Step> steps;
  };
  // Equal work is judged by the bytes hashed. A 33rd digit has no partner and is dropped, so a +
  // "0" hashes like a. In the first GPU case "aabbccd" and "d0011223344556677" join to the same 24
  // digits as "aabbccdd" and "0011223344556677", and so do the pieces of its third step apart from
  // letter case. A share refused with 23 earns no credit, so the other connection can still be
  // paid for that nonce.
  const std::vector<Case> cases = {
      {"A B A B", "standard",
       {{0, "1", a, "", 0}, {0, "1", b, "", 0}, {0, "1", a, "", 22}, {0, "1", b, "", 22}}},
      {"upper-case digits", "standard", {{0, "1", a, "", 0}, {0, "1", Upper(a), "", 22}}},
      {"a trailing extra digit", "standard",
       {{0, "1", a, "", 0}, {0, "1", a + "0", "", 22}, {0, "1", a + "F", "", 22}}},
      {"a lone digit before any share", "standard",
       {{0, "1", a + "0", "", 0}, {0, "1", a, "", 22}}},
      {"a trailing byte the hash does not read", "standard",
       {{0, "1", a, "", 0}, {0, "1", a + "00", "", 22}}},
      {"another job id with the same header", "standard",
       {{0, "1", a, "", 0}, {0, "2", a, "", 22}}},
      {"the previous height", "standard", {{0, "p", a, "", 0}, {0, "p", Upper(a), "", 22}}},
      {"a second connection", "standard",
       {{0, "1", a, "", 0}, {1, "1", a, "", 22}, {1, "1", Upper(b), "", 0}, {0, "1", b, "", 22}}},
      {"a refused share is no credit", "standard", {{0, "low", a, "", 23}, {1, "1", a, "", 0}}},
      {"GPU extranonce2 with a lone digit", "bzminer",
       {{0, "1", "d0011223344556677", "aabbccd", 0}, {1, "1", "0011223344556677", "aabbccdd", 22},
        {0, "1", "11223344556677", "AABBCCDD00", 22}}},
      {"GPU nonce with a lone digit", "bzminer",
       {{0, "1", "00112233445566770", "aabbccdd", 0}, {1, "1", "0011223344556677", "aabbccdd", 22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<coin::ServerConfig>();
    cfg->Diff.DiffAdjustInterval = 10;
    coin::ServerContext server;
    ReadyServer(server, cfg);
    // Both connections belong to one server, which the cases that switch between them depend on.
    coin::testutil::WireMiner wires[2] = {{server, "m1"}, {server, "m2"}};
    for (int i = 0; i < 2; i++) {
      coin::MinerObj& m = *wires[i].miner;
      ReadyMiner(m, "u" + std::to_string(i));
      m.Protocol = c.protocol;
      AddJobTo(m, "1", 100, kHardTarget);
      AddJobTo(m, "2", 100, kHardTarget);
      // One below the current height of 100, so the job is old but still accepted.
      AddJobTo(m, "p", 99, kHardTarget);
      // No hash reaches a difficulty of 1e300, so shares for this job end in code 23.
      AddJobTo(m, "low", 100, kHardTarget, 1e300);
    }
    int64_t duplicates[2] = {0, 0};
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      coin::MinerObj& m = *wires[st.conn].miner;
      const int id = static_cast<int>(i) + 1;
      coin::SubmitResult r = HandleMinerSubmit(m, id, "u.rig", st.job, st.en2, "", st.nonce);
      EXPECT_EQ(r.Accepted, st.code == 0);
      EXPECT_EQ(wires[st.conn].Read(), coin::testutil::SubmitReply(id, st.code));
      // Kept for each connection, as a duplicate must count against the miner that sent it and not
      // the one that was credited.
      if (st.code == 22) duplicates[st.conn]++;
      EXPECT_EQ(m.Errors.ErrDuplicates, duplicates[st.conn]);
    }
  }
}

TEST_F(NexaSubmitTest, SameShareTwiceInARowIsDuplicate) {
  EXPECT_TRUE(Submit(1, "1", kNonce).Accepted);
  ExpectRejected(Submit(2, "1", kNonce));
  // The wire is read once after both shares, so the two replies arrive as one text.
  EXPECT_EQ(wire.Read(), Ack(1) + Err(2, 22, "Duplicate share"));
  EXPECT_EQ(m.Errors.ErrDuplicates, 1);
  EXPECT_EQ(m.Accepts, 8);
}

// Sending a refused share again on the same connection changes the answer from 23 to 22, though
// the first one earned nothing. Another connection would still be credited, as the replay cases
// show.
TEST_F(NexaSubmitTest, LowDifficultyShareSentAgainIsDuplicate) {
  AddJob("1", 100, kHardTarget, 1e300);
  ExpectRejected(Submit(1, "1", kNonce));
  ExpectRejected(Submit(2, "1", kNonce));
  EXPECT_EQ(wire.Read(), Err(1, 23, "Low difficulty share") + Err(2, 22, "Duplicate share"));
}

TEST_F(NexaSubmitTest, JobOneBelowTheHeightPasses) {
  m.JobState.CurHeight = 101;
  EXPECT_TRUE(Submit(1, "1", kNonce).Accepted);
  EXPECT_EQ(wire.Read(), Ack(1));
}

// Extranonce2 goes in front: 8 + 16 digits make the 12 bytes that are hashed, and LastNonce keeps
// the joined text.
TEST_F(NexaSubmitTest, GpuMinerNonceIsExtranonce2AndNonce) {
  m.Protocol = "bzminer";
  EXPECT_TRUE(Submit(1, "1", "0011223344556677", "aabbccdd").Accepted);
  EXPECT_EQ(m.LastNonce, "aabbccdd0011223344556677");
  // yxminer gets the nonce as sent: 8 bytes are too few.
  m.Protocol = "yxminer";
  ExpectRejected(Submit(2, "1", "0011223344556677", "aabbccdd"));
  EXPECT_EQ(wire.Read(), Ack(1) + Err(2, 27, "Illegal params"));
}

TEST_F(NexaSubmitTest, ShareCountRuleRaisesOnTheSixthQuickShare) {
  m.Diff.VarDiffOpt.Level = 1;
  // Replacing the first digit gives five different nonces, 0 to 4, so none is refused as a
  // duplicate. The sixth share below uses 9 for the same reason.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Submit(i, "1", std::to_string(i) + kNonce.substr(1)).Accepted);
  }
  EXPECT_EQ(m.Diff.VarDiffOpt.Uptimes, 5);
  // Still -1, so five quick shares have proposed no new difficulty.
  EXPECT_EQ(m.Diff.DifficultyNext, -1);
  EXPECT_TRUE(Submit(9, "1", "9" + kNonce.substr(1)).Accepted);
  // The sixth share sets off the adjustment, which starts the count again.
  EXPECT_EQ(m.Diff.VarDiffOpt.Uptimes, 0);
  EXPECT_GT(m.Diff.DifficultyNext, 8);
  EXPECT_EQ(m.Diff.Difficulty, 8);  // the next notify applies it
}

TEST_F(NexaSubmitTest, KalmanTakesAnEstimateEarlyAndClampsIt) {
  // The server's config is shared and const, so the test changes a copy and swaps the pointer.
  auto cfg = std::make_shared<coin::ServerConfig>(*config);
  cfg->Diff.Filter = "kalman";
  server.Config = cfg;
  m.Diff.DiffHandler.Init(8, 1, 1e6, 10);
  // Set back by a second to give the filter a real gap between shares; SetUp had put the time at
  // now.
  m.LastSubmitime = coin::MinerObj::Clock::now() - std::chrono::seconds(1);
  // Just above the current 8, so that the limit, not the estimate, decides the result.
  m.Diff.VarDiffOpt.MaxDiff = 9;
  EXPECT_TRUE(Submit(1, "1", kNonce).Accepted);
  // One share of difficulty 8 a second against a 10 s aim proposes far
  // more than 9.
  EXPECT_EQ(m.Diff.DifficultyNext, 9);
  EXPECT_EQ(m.Diff.VarDiffOpt.Uptimes, 0);
}

// Moving the start back 600 s makes the next share close the window. Its 8 goes into the rate
// first, and then the accept count returns to 0.
TEST_F(NexaSubmitTest, FiveMinuteWindowClosesWithItsLastShare) {
  m.M5SubmitTime = coin::MinerObj::Clock::now() - std::chrono::seconds(600);
  EXPECT_TRUE(Submit(1, "1", kNonce).Accepted);
  EXPECT_EQ(m.M5Accepts, 0);
  // The window lasted 600 s plus however long the test took to get here.
  EXPECT_LE(m.M5Hashrate, 8 * 4294967295.0 / 600 / 1e6);
  // Allows 5 s of test delay: the rate must lie between about 56.79 and 57.27.
  EXPECT_GE(m.M5Hashrate, 8 * 4294967295.0 / 605 / 1e6);
}

TEST_F(NexaSubmitTest, BlockCandidateIsPublishedByteForByte) {
  int port = testenv::FreePort();
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  server.PubCh = std::make_shared<utility::ZmqSocket>(utility::InitZmqPub(ep));
  utility::DisableZsysSignalHandling();
  utility::ZmqSocket sub(zsock_new(ZMQ_SUB));
  ASSERT_TRUE(sub);
  ASSERT_EQ(zsock_attach(sub.get(), (">" + ep).c_str(), false), 0);
  EXPECT_TRUE(utility::ZmqSubscribe(sub, "blk"));
  std::vector<std::string> parts;
  // Waits until the subscription has reached the publisher. ZeroMQ drops messages that no
  // subscriber has asked for yet, so without this the block could be lost.
  ASSERT_EQ(utility::ZmqRecv(*server.PubCh, parts, 5000), utility::ZmqRecvStatus::kMessage);

  // Four different height bytes make the byte order visible in the published text; with this
  // target any hash is a block.
  AddJob("1", 0x01020304, kEasyTarget);
  m.JobState.CurHeight = 0x01020304;
  coin::SubmitResult r = Submit(4, "1", kNonce);
  EXPECT_TRUE(r.Accepted);
  EXPECT_TRUE(r.Candidate);
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(wire.Read(), Ack(4));

  // Works out the expected hash from the test's own header and nonce, apart from the message under
  // test.
  auto in = MakeNexaBlockHeader(utility::HexDecode(kHeader).bytes, utility::HexDecode(kNonce).bytes);
  ASSERT_TRUE(in);
  const std::string pow = utility::HexEncode(BuildPowHash(*in));
  parts.clear();
  ASSERT_EQ(utility::ZmqRecv(sub, parts, 5000), utility::ZmqRecvStatus::kMessage);
  // Topic "blknexa" matches the "blk" subscription. The second part is JSON followed directly by
  // 16 hex digits: 04030201 is height 0x01020304 with its low byte first, and 00000000 is the
  // miner's candidate count before this one. The subidx is the server's count and already includes
  // this block.
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "blknexa",
                       R"({"id":7,"user":"u1","miner":"rig","index":"0","header":")" + kHeader +
                           R"(","nonce":")" + kNonce + R"(","pow":")" + pow +
                           R"(","subidx":1})" + "0403020100000000"}));
  EXPECT_EQ(server.SubIdx.load(), 1);
  EXPECT_EQ(m.SubmitIndex, 1u);
  EXPECT_EQ(m.Submits, 1);

  // The next candidate carries the miner's one earlier candidate.
  EXPECT_TRUE(Submit(5, "1", "ff" + kNonce.substr(2)).Candidate);
  parts.clear();
  ASSERT_EQ(utility::ZmqRecv(sub, parts, 5000), utility::ZmqRecvStatus::kMessage);
  ASSERT_EQ(parts.size(), 2u);
  // The server's count is now 2, and the last four bytes read 01000000 for the one earlier
  // candidate.
  EXPECT_NE(parts[1].find(R"("subidx":2})" "0403020101000000"), std::string::npos) << parts[1];
}

// The hash input's text is made for the debug line alone; at debug level
// that line still carries it, for both header forms.
TEST(NexaSubmitLog, DebugLineCarriesTheHashInput) {
  // The bzminer case sends its nonce in two parts but expects the joined 12 bytes in the log, so
  // it covers the joining too.
  struct Case {
    const char* protocol;
    std::string extranonce2, nonce, want;
  } cases[] = {
      {"standard", "", kNonce,
       utility::HexEncode(NexaBlockHeaderToBytes(*MakeNexaBlockHeader(
           utility::HexDecode(kHeader).bytes, utility::HexDecode(kNonce).bytes)))},
      {"bzminer", "aabbccdd", "0011223344556677",
       utility::HexEncode(NexaBlockHeaderToBytes12(*MakeNexaBlockHeader12(
           utility::HexDecode(kHeader).bytes,
           utility::HexDecode("aabbccdd0011223344556677").bytes)))},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the log lines of one out of the count of the next.
    coin::vardifftest::TestServer srv;
    srv.ctx.NetHight = 100;
    // CheckShare logs through the global logg, so it must point at this server's logger before the
    // share is sent.
    logg = srv.ctx.Logg;
    coin::testutil::WireMiner wire{srv.ctx, "m1"};
    coin::MinerObj& m = *wire.miner;
    ReadyMiner(m, "u1");
    m.Protocol = c.protocol;
    AddJobTo(m, "1", 100, kHardTarget);
    EXPECT_TRUE(HandleMinerSubmit(m, 1, "u1.rig", "1", c.extranonce2, "", c.nonce).Accepted);
    int found = 0;
    for (const std::string& l : srv.LogLines())
      if (l.find("\"hash in\":\"" + c.want + "\"") != std::string::npos) ++found;
    // Exactly one line, so logging the input twice would fail as well as not logging it.
    EXPECT_EQ(found, 1) << c.protocol;
  }
}

}  // namespace
}  // namespace nexa
