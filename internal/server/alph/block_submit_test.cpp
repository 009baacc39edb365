/*
 * Runs Produce_block_submit against a real ipc socket pair and compares the received message byte
 * for byte. The subscription has to reach the publisher before the block is published, because a
 * ZeroMQ publisher drops messages that nobody has subscribed to.
 */
#include "internal/server/alph/block_submit.h"

#include <czmq.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/alph/alph.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/utility/zmq.h"
#include "tests/support/testenv.h"

namespace alph {
namespace {

TEST(AlphBlock, TwoPartMessageByteForByte) {
  coin::ServerContext server;
  server.Logg = coin::testutil::QuietLogger();
  logg = server.Logg;
  const std::string ep = "ipc://" + testenv::TempDir().path() + "-blk";
  server.PubCh = std::make_shared<utility::ZmqSocket>(utility::InitZmqPub(ep));
  utility::ZmqSocket sub(zsock_new(ZMQ_SUB));
  ASSERT_EQ(zsock_attach(sub.get(), (">" + ep).c_str(), false), 0);
  EXPECT_TRUE(utility::ZmqSubscribe(sub, "blk"));
  std::vector<std::string> parts;
  // The subscription arrives on the publishing socket as a message of its own, so this waits up to
  // 5000 ms until it is in force. "blk" is a prefix and therefore matches "blkalph".
  ASSERT_EQ(utility::ZmqRecv(*server.PubCh, parts, 5000), utility::ZmqRecvStatus::kMessage);

  coin::MinerObj miner;
  miner.Server = &server;
  miner.User = "u1";
  miner.Miner = "w1";
  miner.SubmitIndex = 0;
  msg::AlphStratumJob job;
  job.JobId = "job-9";
  job.FromGroup = 2;
  job.ToGroup = 3;
  job.HeaderBlob = "0007";
  job.TxsBlob = std::string(2048, 'e');  // never published
  job.Nonce = "00112233";
  job.Height = 1;
  const std::string hash = std::string(60, '0') + "beef";
  Produce_block_submit(miner, job, hash, 1);

  ASSERT_EQ(utility::ZmqRecv(sub, parts, 5000), utility::ZmqRecvStatus::kMessage);
  // Height 1 follows the JSON as 01000000 and SubmitIndex 0 as 00000000, low byte first.
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "blkalph",
                       R"({"id":"job-9","user":"u1","miner":"w1","index":"0","fromGroup":2,)"
                       R"("toGroup":3,"header":"0007","nonce":"00112233","txs":"","hash":")" +
                           hash + R"(","subidx":1})" + "0100000000000000"}));
}

}  // namespace
}  // namespace alph
