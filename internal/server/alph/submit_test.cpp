#include "internal/server/alph/submit.h"

#include <czmq.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/alph/alph.h"
#include "internal/server/alph/pow.h"
#include "internal/server/coin/config.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/utility/hex.h"
#include "internal/utility/zmq.h"
#include "tests/support/testenv.h"

namespace alph {
namespace {

const std::string kNonce(48, 'a');                      // 24 bytes
const std::string kHeaderBlob(2 * (kHashInputSize - 24), '3');  // fills the input
// Small read in either byte order: no hash is a block.
const std::string kHardTarget = std::string(30, '0') + "01" + std::string(32, '0');

std::string Err(int id, int code, const char* text) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":null,"error":[)" +
         std::to_string(code) + ",\"" + text + "\",null]}\n";
}

// The miner as the tests start it: authorized, difficulty 2, at height 50.
void ReadyMiner(coin::MinerObj& m, const std::string& user) {
  m.Authorized = true;
  m.User = user;
  m.Miner = "w1";
  m.Diff.Difficulty = 2;
  m.JobState.CurHeight = 50;
  m.StartSubmitTime = m.LastSubmitime = m.M5SubmitTime = coin::MinerObj::Clock::now();
  m.Diff.VarDiffOpt.AdjustTime = 1e9;
  m.Diff.VarDiffOpt.LastCalcTime = m.StartSubmitTime;
}

void AddJobTo(coin::MinerObj& m, const std::string& target, const std::string& header = kHeaderBlob,
              const std::string& id = "j1", double job_diff = 0) {
  msg::AlphStratumJob j;
  j.JobId = id;
  j.FromGroup = 2;
  j.ToGroup = 3;
  j.HeaderBlob = header;
  j.Height = 50;
  j.TargetBlob = target;
  j.JobDifficulty = job_diff;
  m.Jobs.Store(id, coin::JobRecord(j));
}

// A server whose newest job is at height 50.
void ReadyServer(coin::ServerContext& server) {
  auto cfg = std::make_shared<coin::ServerConfig>();
  cfg->Diff.DiffAdjustInterval = 10;
  server.Config = cfg;
  server.Logg = coin::testutil::QuietLogger();
  server.NetHight = 50;
  logg = server.Logg;
}

class AlphSubmitTest : public ::testing::Test {
 public:
  void SetUp() override {
    ReadyServer(server);
    ReadyMiner(m, "u1");
    AddJob(kHardTarget);
  }
  void AddJob(const std::string& target, const std::string& header = kHeaderBlob) {
    AddJobTo(m, target, header);
  }
  coin::SubmitResult Submit(double id, const std::string& nonce) {
    return HandleMinerSubmit(m, id, "u1.w1", "j1", "en2", "t", nonce);
  }

  coin::ServerContext server;
  coin::testutil::WireMiner wire{server, "m1"};
  coin::MinerObj& m = *wire.miner;
};

TEST_F(AlphSubmitTest, AcceptedShareAcks) {
  coin::SubmitResult r = Submit(6, kNonce);
  EXPECT_TRUE(r.Accepted);
  EXPECT_FALSE(r.Candidate);
  EXPECT_EQ(wire.Read(), "{\"result\":true,\"id\":6,\"error\":null}\n");
  EXPECT_EQ(m.Accepts, 2);
  EXPECT_EQ(m.Status, "online");
}

TEST_F(AlphSubmitTest, UnusableInputsAreRefused) {
  struct Case {
    const char* name;
    std::string target, header, nonce, reply;
  };
  const std::vector<Case> cases = {
      {"input one byte short", kHardTarget, kHeaderBlob.substr(2), kNonce,
       Err(1, 27, "Illegal params")},
      {"empty input", kHardTarget, "", "", Err(1, 27, "Illegal params")},
      {"target of 65 digits", std::string(65, 'f'), kHeaderBlob, kNonce,
       Err(1, 20, "Other/Unknown")},
      {"zero target", std::string(10, '0'), kHeaderBlob, kNonce, Err(1, 20, "Other/Unknown")},
      {"empty target", "", kHeaderBlob, kNonce, Err(1, 20, "Other/Unknown")},
  };
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.LastNonce.clear();
    AddJob(c.target, c.header);
    EXPECT_FALSE(Submit(1, c.nonce).Handled);
    EXPECT_EQ(wire.Read(), c.reply);
    EXPECT_EQ(m.Errors.ErrOthers, ++n);
  }
  EXPECT_EQ(m.Accepts, 0);
}

TEST_F(AlphSubmitTest, BlockCandidateIsPublishedByteForByte) {
  int port = testenv::FreePort();
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
  server.PubCh = std::make_shared<utility::ZmqSocket>(utility::InitZmqPub(ep));
  utility::DisableZsysSignalHandling();
  utility::ZmqSocket sub(zsock_new(ZMQ_SUB));
  ASSERT_TRUE(sub);
  ASSERT_EQ(zsock_attach(sub.get(), (">" + ep).c_str(), false), 0);
  EXPECT_TRUE(utility::ZmqSubscribe(sub, "blk"));
  std::vector<std::string> parts;
  ASSERT_EQ(utility::ZmqRecv(*server.PubCh, parts, 5000), utility::ZmqRecvStatus::kMessage);

  AddJob(std::string(64, 'f'));
  coin::SubmitResult r = Submit(2, kNonce);
  EXPECT_TRUE(r.Candidate);
  EXPECT_TRUE(r.Handled);

  std::vector<uint8_t> in = utility::HexDecode(kNonce + kHeaderBlob).bytes;
  auto h = Hash(in);
  ASSERT_TRUE(h);
  const std::string hash = utility::HexEncode(*h);
  parts.clear();
  ASSERT_EQ(utility::ZmqRecv(sub, parts, 5000), utility::ZmqRecvStatus::kMessage);
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "blkalph",
                       R"({"id":"j1","user":"u1","miner":"w1","index":"0","fromGroup":2,)"
                       R"("toGroup":3,"header":")" + kHeaderBlob + R"(","nonce":")" + kNonce +
                           R"(","txs":"","hash":")" + hash + R"(","subidx":1})" +
                           "3200000000000000"}));
  EXPECT_EQ(m.SubmitIndex, 1u);
  EXPECT_EQ(server.SubIdx.load(), 1);
}

// The same work is credited once, whatever text it comes in and whichever
// connection sends it. Each case runs its steps in order on a fresh server
// with two miners; the replies are checked byte for byte.
TEST(AlphReplayedShares, SameWorkIsCreditedOnce) {
  using coin::testutil::Upper;
  const std::string a = kNonce;
  const std::string b(48, 'b');
  struct Step {
    int conn;  // 0 or 1
    std::string job, nonce;
    int code;  // 0: acknowledged
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"A B A B", {{0, "j1", a, 0}, {0, "j1", b, 0}, {0, "j1", a, 22}, {0, "j1", b, 22}}},
      {"upper-case digits", {{0, "j1", a, 0}, {0, "j1", Upper(a), 22}}},
      {"a trailing extra digit", {{0, "j1", a, 0}, {0, "j1", a + "a", 22}}},
      {"a lone digit before any share", {{0, "j1", a + "a", 0}, {0, "j1", a, 22}}},
      {"a second connection",
       {{0, "j1", a, 0}, {1, "j1", a, 22}, {1, "j1", Upper(b), 0}, {0, "j1", b, 22}}},
      {"a refused share is no credit", {{0, "low", a, 23}, {1, "j1", a, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coin::ServerContext server;
    ReadyServer(server);
    coin::testutil::WireMiner wires[2] = {{server, "m1"}, {server, "m2"}};
    for (int i = 0; i < 2; i++) {
      coin::MinerObj& m = *wires[i].miner;
      ReadyMiner(m, "u" + std::to_string(i));
      AddJobTo(m, kHardTarget);
      AddJobTo(m, kHardTarget, kHeaderBlob, "low", 1e300);
    }
    int64_t duplicates[2] = {0, 0};
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      coin::MinerObj& m = *wires[st.conn].miner;
      const int id = static_cast<int>(i) + 1;
      coin::SubmitResult r = HandleMinerSubmit(m, id, "u.w1", st.job, "", "", st.nonce);
      EXPECT_EQ(r.Accepted, st.code == 0);
      EXPECT_EQ(wires[st.conn].Read(), coin::testutil::SubmitReply(id, st.code));
      if (st.code == 22) duplicates[st.conn]++;
      EXPECT_EQ(m.Errors.ErrDuplicates, duplicates[st.conn]);
    }
  }
}

}  // namespace
}  // namespace alph
