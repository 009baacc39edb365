/*
 * Checks software detection and the subscribe replies byte for byte. Most tests build a WireMiner
 * on the fixture's server, pass a request line to HandleMinerSubscribe, then compare the text read
 * from the wire and the miner's state afterwards.
 */
#include "internal/server/nexa/subscribe.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/protocol.h"

namespace nexa {
namespace {

using coin::testutil::WireMiner;

// Sixteen digits, so the plain replies show all of them and the GPU replies just the first eight.
const std::string kE1 = "0000000000000000";

// The agent is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string Req(const std::string& agent) {
  return R"({"id":1,"method":"mining.subscribe","params":[")" + agent + R"("]})";
}

class NexaSubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Logg = coin::testutil::QuietLogger();
    // The handlers log through logg, so it has to be set before a test calls them.
    logg = server.Logg;
  }
  coin::ServerContext server;
};

// The order of the checks decides, not the position in the line: "BzMiner/17.0 YxMiner" gives
// "yxminer" although BzMiner stands first. Matching is case-sensitive, so "lolminer" falls through
// to "standard".
TEST(NexaProtocol, FirstNameFoundDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Req("YxMiner/1.0"), "yxminer"},       {Req("BzMiner/17.0 YxMiner"), "yxminer"},
      {Req("BzMiner/17.0"), "bzminer"},      {Req("lolMiner 1.76"), "lolminer"},
      {Req("Rigel/1.4"), "Rigel"},           {Req("WildRig Rigel"), "Rigel"},
      {Req("WildRig/0.36"), "WildRig"},      {Req("lolminer"), "standard"},
      {Req("yxminer"), "standard"},          {Req("cpuminer"), "standard"},
      {R"({"id":1,"method":"mining.subscribe","params":[]})", "standard"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(DetectProtocol(line), want) << line;
}

TEST_F(NexaSubscribeTest, ReplyBySoftware) {
  // The 1 is the difficulty a new WireMiner starts with, as this test sets none. The final 4 is
  // fixed for the GPU group, even where the case gives the miner a size of 8.
  const std::string gpu_diff =
      R"({"jsonrpc":"2.0","result":[[["mining.set_difficulty",1],["mining.notify","00000000"]],"00000000",4],"id":1,"error":null})"
      "\n";
  // Same shape as above, but the difficulty slot carries the extranonce prefix as text.
  const std::string wildrig =
      R"({"jsonrpc":"2.0","result":[[["mining.set_difficulty","00000000"],["mining.notify","00000000"]],"00000000",4],"id":1,"error":null})"
      "\n";
  struct Case {
    std::string agent;
    std::string protocol;
    uint64_t extranonce2_size;  // the miner's, 8 once a job reached it
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"YxMiner", "yxminer", 8, "{\"result\":[null,\"0000000000000000\",8],\"id\":1,\"error\":null}\n"},
      {"YxMiner", "yxminer", 0, "{\"result\":[null,\"0000000000000000\",4],\"id\":1,\"error\":null}\n"},
      {"cgminer", "standard", 8, "{\"result\":[null,\"0000000000000000\",8],\"id\":1,\"error\":null}\n"},
      {"cgminer", "standard", 0, "{\"result\":[null,\"0000000000000000\",4],\"id\":1,\"error\":null}\n"},
      {"BzMiner", "bzminer", 8, gpu_diff},
      {"lolMiner", "lolminer", 0, gpu_diff},
      {"Rigel", "Rigel", 8, gpu_diff},
      {"WildRig", "WildRig", 8, wildrig},
  };
  for (const Case& c : cases) {
    // Names the failing case by agent and size, since several cases share one expected reply.
    SCOPED_TRACE(c.agent + " " + std::to_string(c.extranonce2_size));
    WireMiner w(server, "w");
    w.miner->Status = "connected";
    w.miner->JobState.Job.Extranonce1 = kE1;
    w.miner->JobState.Job.Extranonce2_size = c.extranonce2_size;
    HandleMinerSubscribe(*w.miner, 1, kE1, Req(c.agent));
    EXPECT_EQ(w.Read(), c.reply);
    EXPECT_EQ(w.miner->Protocol, c.protocol);
    EXPECT_EQ(w.miner->Status, "subscribed");
  }
}

TEST_F(NexaSubscribeTest, GpuReplyCarriesTheDifficultyAndThePrefix) {
  WireMiner w(server, "w");
  // A fraction differing from the starting difficulty shows that the number is taken from the
  // miner.
  w.miner->Diff.Difficulty = 0.5;
  HandleMinerSubscribe(*w.miner, 7, "0a0b0c0d0e0f1011", Req("BzMiner"));
  EXPECT_EQ(w.Read(),
            R"({"jsonrpc":"2.0","result":[[["mining.set_difficulty",0.5],["mining.notify","0a0b0c0d"]],"0a0b0c0d",4],"id":7,"error":null})"
            "\n");
}

// The refusal carries the request's own id, 3, and the status stays "connected".
TEST_F(NexaSubscribeTest, EmptyExtranonceIsRefusedWith25) {
  WireMiner w(server, "w");
  w.miner->Status = "connected";
  HandleMinerSubscribe(*w.miner, 3, "", Req("YxMiner"));
  EXPECT_EQ(w.Read(), "{\"id\":3,\"result\":null,\"error\":[25,\"Not subscribed\",null]}\n");
  EXPECT_EQ(w.miner->Status, "connected");
}

TEST_F(NexaSubscribeTest, SecondSubscribeMakesAnOnlineMinerSubscribedAgain) {
  WireMiner w(server, "w");
  w.miner->Status = "online";
  w.miner->Protocol = "yxminer";
  HandleMinerSubscribe(*w.miner, 2, kE1, Req("lolMiner"));
  EXPECT_EQ(w.miner->Status, "subscribed");
  EXPECT_EQ(w.miner->Protocol, "lolminer");
  // Takes the subscribe reply off the wire, so that the last read can show only what Notify sent.
  w.Read();
  // No notify until an accepted share sets "online" again.
  Notify(*w.miner);
  EXPECT_EQ(w.Read(), "");
}

TEST_F(NexaSubscribeTest, NonFiniteIdSendsNothing) {
  WireMiner w(server, "w");
  w.miner->Status = "connected";
  // JSON has no form for NaN, so encoding fails before anything is sent and before the status
  // changes.
  HandleMinerSubscribe(*w.miner, std::numeric_limits<double>::quiet_NaN(), kE1, Req("x"));
  EXPECT_EQ(w.Read(), "");
  EXPECT_EQ(w.miner->Status, "connected");
}

}  // namespace
}  // namespace nexa
