/*
 * Runs Produce_block_submit against real ZeroMQ sockets and reads back what a subscriber gets. One
 * test pins the exact message; the other makes a send fail and follows the change to a new socket.
 * Both wait for the subscription to reach the publisher before a block they expect to receive,
 * since a publisher drops messages nobody has subscribed to.
 */
#include "internal/server/nexa/block_submit.h"

#include <czmq.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/config.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/nexa/nexa.h"
#include "internal/utility/zmq.h"
#include "tests/support/testenv.h"

namespace nexa {
namespace {

std::string Tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A SUB socket of the block-submitting side, connected to endpoint.
utility::ZmqSocket Subscriber(const std::string& endpoint) {
  // czmq can install its own signal handlers when it creates its first socket, so this call comes
  // before zsock_new.
  utility::DisableZsysSignalHandling();
  utility::ZmqSocket s(zsock_new(ZMQ_SUB));
  EXPECT_TRUE(s);
  // The last argument picks connect as the default; a leading ">" in the endpoint asks for connect
  // explicitly, and "@" for bind.
  EXPECT_EQ(zsock_attach(s.get(), endpoint.c_str(), false), 0);
  // Subscriptions match by prefix, so "blk" also receives "blknexa".
  EXPECT_TRUE(utility::ZmqSubscribe(s, "blk"));
  return s;
}

// Waits until the publisher has seen the subscription, so the next send
// reaches the subscriber.
void AwaitSubscription(utility::ZmqSocket& pub, const std::string& topic = "blk") {
  std::vector<std::string> parts;
  ASSERT_EQ(utility::ZmqRecv(pub, parts, 5000), utility::ZmqRecvStatus::kMessage);
  ASSERT_EQ(parts.size(), 1u);
  // A subscription arrives as one frame, the byte 1 followed by the topic. Written as a single
  // literal, the "b" of "blk" would be read as part of the hex escape.
  EXPECT_EQ(parts[0], "\x01" + topic);
}

// A timeout fails the test but still returns, so callers check the number of parts before indexing
// them.
std::vector<std::string> Receive(utility::ZmqSocket& sub) {
  std::vector<std::string> parts;
  EXPECT_EQ(utility::ZmqRecv(sub, parts, 5000), utility::ZmqRecvStatus::kMessage);
  return parts;
}

class NexaBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Logg = coin::testutil::QuietLogger();
    // Init is not called here, so the back-end's shared logger must be set by hand.
    logg = server.Logg;
    miner.Server = &server;
    miner.User = "u1";
    miner.Miner = "rig.7";
    job.Id = 7;
    job.Header = "aabb";
    job.Nonce = "aabbccdd0011223344556677";
    job.Height = 1;
  }

  coin::ServerContext server;
  coin::MinerObj miner;
  msg::NexaStratumJob job;
  const std::string pow = std::string(32, 'a') + std::string(32, '0');
};

TEST_F(NexaBlockTest, TwoPartMessageByteForByte) {
  int port = testenv::FreePort();
  server.PubCh = std::make_shared<utility::ZmqSocket>(utility::InitZmqPub(Tcp(port)));
  utility::ZmqSocket sub = Subscriber(">" + Tcp(port));
  AwaitSubscription(*server.PubCh);

  Produce_block_submit(miner, job, pow, 1);
  // The closing digits are height 1 and submit index 0, each as four little-endian bytes.
  EXPECT_EQ(Receive(sub),
            (std::vector<std::string>{
                "blknexa",
                R"({"id":7,"user":"u1","miner":"rig.7","index":"0","header":"aabb",)"
                R"("nonce":"aabbccdd0011223344556677","pow":")" +
                    pow + R"(","subidx":1})" + "0100000000000000"}));

  // The miner's third candidate, whatever the server-wide number.
  miner.SubmitIndex = 2;
  // 256 shows the byte order: it becomes 00010000, followed by 02000000 for the submit index. The
  // 41 appears only in the JSON.
  job.Height = 256;
  Produce_block_submit(miner, job, pow, 41);
  std::vector<std::string> parts = Receive(sub);
  ASSERT_EQ(parts.size(), 2u);
  const std::string tail = R"("subidx":41})" "0001000002000000";
  EXPECT_TRUE(parts[1].ends_with(tail)) << parts[1];
}

TEST_F(NexaBlockTest, FailedSendMakesANewSocketForTheNextCandidate) {
  // A publisher that refuses to queue more for a subscriber that reads
  // nothing: its sends fail at once.
  utility::DisableZsysSignalHandling();
  const std::string stuck = "inproc://" + testenv::UniqueName("blkstuck");
  // An XPUB socket, because the test must read the subscription from it and the no-drop option
  // exists only for that type.
  auto full = std::make_shared<utility::ZmqSocket>(zsock_new(ZMQ_XPUB));
  void* h = zsock_resolve(full->get());
  int one = 1, zero = 0;
  // With this set, a send to a full queue fails instead of silently dropping the message; the zero
  // timeout below makes it fail without waiting.
  zmq_setsockopt(h, ZMQ_XPUB_NODROP, &one, sizeof one);
  // Queue limits apply only to connections made after they are set, so they come before the
  // attach.
  zmq_setsockopt(h, ZMQ_SNDHWM, &one, sizeof one);
  zmq_setsockopt(h, ZMQ_SNDTIMEO, &zero, sizeof zero);
  ASSERT_EQ(zsock_attach(full->get(), ("@" + stuck).c_str(), true), 0);
  utility::ZmqSocket idle(zsock_new(ZMQ_SUB));
  // An inproc queue holds the sum of both sides' limits, so the receiving side is kept small too.
  zsock_set_rcvhwm(idle.get(), 1);
  ASSERT_EQ(zsock_attach(idle.get(), (">" + stuck).c_str(), false), 0);
  // The empty topic matches everything, so each filler message counts towards the full queue.
  EXPECT_TRUE(utility::ZmqSubscribe(idle, ""));
  AwaitSubscription(*full, "");
  // Sends until one fails, which means the queue is full; the bound keeps the test from looping
  // forever if none does.
  for (int i = 0; i < 100000 && utility::ZmqSend(*full, {"blknexa", "x"}); ++i) {
  }
  server.PubCh = full;

  int port = testenv::FreePort();
  auto cfg = std::make_shared<coin::ServerConfig>();
  cfg->Zmq.Pub = Tcp(port);
  server.Config = cfg;

  Produce_block_submit(miner, job, pow, 1);
  // The test still holds its own share in full, so the next check shows that the socket inside was
  // destroyed and not merely released by the server.
  EXPECT_EQ(server.PubCh, nullptr);
  EXPECT_FALSE(*full);  // destroyed, not just dropped

  // The next candidate goes out on a socket made from the configured
  // endpoints, which the subscriber then reaches.
  Produce_block_submit(miner, job, pow, 2);
  // No subscriber was connected for candidate 2, so only the new socket is checked here; candidate
  // 3 proves that it delivers.
  ASSERT_NE(server.PubCh, nullptr);
  utility::ZmqSocket sub = Subscriber(">" + Tcp(port));
  AwaitSubscription(*server.PubCh);
  Produce_block_submit(miner, job, pow, 3);
  std::vector<std::string> parts = Receive(sub);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "blknexa");
  const std::string tail = R"("subidx":3})" "0100000000000000";
  EXPECT_TRUE(parts[1].ends_with(tail)) << parts[1];
}

}  // namespace
}  // namespace nexa
