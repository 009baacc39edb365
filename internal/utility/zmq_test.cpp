/*
 * Runs the socket wrappers over loopback TCP, with peers made directly in CZMQ where one side must
 * be independent of the code under test. Most exchanges go through PublishUntilReceived, because a
 * publisher drops messages until the subscription has reached it. The cases cover endpoint
 * prefixes and lists, topic filters, binary parts, empty handles, signal handlers and the fatal
 * exits. Each test takes its ports from testenv::FreePort.
 */
#include "internal/utility/zmq.h"

#include <czmq.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace utility {
namespace {

std::string Tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A peer socket made directly with CZMQ, attached as given.
ZmqSocket Peer(int type, const std::string& endpoints) {
  // A peer may be the first socket of the process, so the variable must be set here as well as in
  // the Init functions.
  DisableZsysSignalHandling();
  ZmqSocket s(zsock_new(type));
  EXPECT_TRUE(s);
  // With false, an endpoint without a prefix would connect; the callers give "@" or ">" to state
  // the direction.
  EXPECT_EQ(zsock_attach(s.get(), endpoints.c_str(), false), 0) << endpoints;
  return s;
}

// Publishes (topic, body) on pub until sub delivers a message (subscribers
// join asynchronously) or 5 s pass; returns the parts received.
std::vector<std::string> PublishUntilReceived(ZmqSocket& pub, ZmqSocket& sub,
                                              const std::string& topic, const std::string& body) {
  std::vector<std::string> parts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string err;
    EXPECT_TRUE(ZmqSend(pub, {topic, body}, &err)) << err;
    // Each round sends once and waits 50 ms. When a delivery takes longer than that, a further
    // copy may already be under way and stay queued in sub after the return.
    if (ZmqRecv(sub, parts, 50, &err) == ZmqRecvStatus::kMessage) return parts;
  }
  ADD_FAILURE() << "nothing received for " << topic;
  return parts;
}

TEST(Zmq, PublisherBindsWithoutPrefixAndConnectsWithArrow) {
  int port = testenv::FreePort();
  ZmqSocket pub = InitZmqPub(Tcp(port));
  ZmqSocket sub = Peer(ZMQ_SUB, ">" + Tcp(port));
  // The filter is a prefix, so "blk" lets "blknexa" through.
  zsock_set_subscribe(sub.get(), "blk");
  EXPECT_EQ(PublishUntilReceived(pub, sub, "blknexa", "payload"),
            (std::vector<std::string>{"blknexa", "payload"}));

  // The roles are swapped: the subscriber binds first and the publisher connects to it through
  // ">".
  int port2 = testenv::FreePort();
  ZmqSocket sub2 = Peer(ZMQ_SUB, "@" + Tcp(port2));
  zsock_set_subscribe(sub2.get(), "");
  ZmqSocket pub2 = InitZmqPub(">" + Tcp(port2));
  EXPECT_EQ(PublishUntilReceived(pub2, sub2, "blkalph", "x"),
            (std::vector<std::string>{"blkalph", "x"}));
}

TEST(Zmq, SubscriberConnectsWithoutPrefixAndBindsWithAt) {
  int port = testenv::FreePort();
  ZmqSocket pub = Peer(ZMQ_PUB, "@" + Tcp(port));
  ZmqSocket sub = InitZmqSub(Tcp(port), "jobnexa");
  EXPECT_EQ(PublishUntilReceived(pub, sub, "jobnexa", "{}"),
            (std::vector<std::string>{"jobnexa", "{}"}));

  // Here InitZmqSub binds through "@" and the plain publisher connects, the reverse of the first
  // half.
  int port2 = testenv::FreePort();
  ZmqSocket sub2 = InitZmqSub("@" + Tcp(port2), "jobalph");
  ZmqSocket pub2 = Peer(ZMQ_PUB, ">" + Tcp(port2));
  EXPECT_EQ(PublishUntilReceived(pub2, sub2, "jobalph", "{\"a\":1}"),
            (std::vector<std::string>{"jobalph", "{\"a\":1}"}));
}

TEST(Zmq, SubscriberConnectsToEveryEndpointOfTheList) {
  int a = testenv::FreePort(), b = testenv::FreePort();
  ZmqSocket pa = Peer(ZMQ_PUB, "@" + Tcp(a));
  ZmqSocket pb = Peer(ZMQ_PUB, "@" + Tcp(b));
  ZmqSocket sub = InitZmqSub(Tcp(a) + "," + Tcp(b), "jobnexa");
  EXPECT_EQ(PublishUntilReceived(pa, sub, "jobnexa", "from a"),
            (std::vector<std::string>{"jobnexa", "from a"}));
  // A message from the second publisher proves that the list was not cut after its first endpoint.
  EXPECT_EQ(PublishUntilReceived(pb, sub, "jobnexa", "from b"),
            (std::vector<std::string>{"jobnexa", "from b"}));
}

TEST(Zmq, TopicIsAPrefixFilter) {
  int port = testenv::FreePort();
  ZmqSocket pub = InitZmqPub(Tcp(port));
  ZmqSocket sub = InitZmqSub(Tcp(port), "jobnexa");
  // Wait until the subscription is in place.
  PublishUntilReceived(pub, sub, "jobnexa", "probe");
  std::vector<std::string> parts;
  // Drains further copies of the probe until 100 ms pass without one, so the exact sequence
  // checked below is not mixed with them.
  while (ZmqRecv(sub, parts, 100) == ZmqRecvStatus::kMessage) {
  }
  // Neither of the first two may arrive: "jobalph" differs from the filter "jobnexa", and "job" is
  // shorter than it. The other three start with the whole filter.
  ASSERT_TRUE(ZmqSend(pub, {"jobalph", "no"}));
  ASSERT_TRUE(ZmqSend(pub, {"job", "no"}));
  ASSERT_TRUE(ZmqSend(pub, {"jobnexa2", "longer topic"}));
  ASSERT_TRUE(ZmqSend(pub, {"jobnexa", "exact", "third part"}));
  ASSERT_TRUE(ZmqSend(pub, {"jobnexa"}));
  // Messages from one publisher arrive in the order sent, so a leak of the first two would show up
  // here, ahead of "jobnexa2".
  ASSERT_EQ(ZmqRecv(sub, parts, 2000), ZmqRecvStatus::kMessage);
  EXPECT_EQ(parts, (std::vector<std::string>{"jobnexa2", "longer topic"}));
  ASSERT_EQ(ZmqRecv(sub, parts, 2000), ZmqRecvStatus::kMessage);
  EXPECT_EQ(parts, (std::vector<std::string>{"jobnexa", "exact", "third part"}));
  ASSERT_EQ(ZmqRecv(sub, parts, 2000), ZmqRecvStatus::kMessage);
  EXPECT_EQ(parts, (std::vector<std::string>{"jobnexa"}));
  EXPECT_EQ(ZmqRecv(sub, parts, 200), ZmqRecvStatus::kTimeout);
  // parts still held "jobnexa" from the receive before; ZmqRecv clears it even when it times out.
  EXPECT_TRUE(parts.empty());
}

TEST(Zmq, CommaSeparatedTopicsEachSubscribe) {
  int port = testenv::FreePort();
  ZmqSocket pub = InitZmqPub(Tcp(port));
  // Taken as one filter, the text with its comma would match neither topic, so both deliveries
  // depend on the split.
  ZmqSocket sub = InitZmqSub(Tcp(port), "jobnexa,jobalph");
  EXPECT_EQ(PublishUntilReceived(pub, sub, "jobnexa", "1")[0], "jobnexa");
  EXPECT_EQ(PublishUntilReceived(pub, sub, "jobalph", "2")[0], "jobalph");
}

TEST(Zmq, BinaryFramesAndEmptyListAndReconnect) {
  // An empty list attaches nothing and succeeds.
  ZmqSocket idle = InitZmqSub("", "jobnexa");
  // The socket exists and has its filter but no peer, so the receive below runs into its timeout
  // instead of failing.
  ASSERT_TRUE(idle);
  std::vector<std::string> parts;
  EXPECT_EQ(ZmqRecv(idle, parts, 20), ZmqRecvStatus::kTimeout);

  // The intake's renewal: subscribe and connect to one endpoint as is.
  int port = testenv::FreePort();
  ZmqSocket pub = InitZmqPub(Tcp(port));
  std::string err;
  // "job" joins the earlier filter "jobnexa". The message sent below matches both and is still
  // delivered once.
  EXPECT_TRUE(ZmqSubscribe(idle, "job"));
  EXPECT_TRUE(ZmqConnect(idle, Tcp(port), &err)) << err;
  // The length is given because the text holds a zero byte; without it the string would end after
  // "a".
  const std::string bin("a\0b\xff", 4);
  EXPECT_EQ(PublishUntilReceived(pub, idle, "jobnexa", bin),
            (std::vector<std::string>{"jobnexa", bin}));
  // "@" belongs to the endpoint lists of zsock_attach. ZmqConnect hands the text to zmq_connect as
  // it is, which refuses it.
  EXPECT_FALSE(ZmqConnect(idle, "@" + Tcp(port), &err));
  EXPECT_FALSE(err.empty());

  // An empty handle refuses work.
  ZmqSocket none;
  EXPECT_FALSE(ZmqSend(none, {"a", "b"}, &err));
  EXPECT_EQ(ZmqRecv(none, parts, 0, &err), ZmqRecvStatus::kError);
  // Moving empties the source handle, so only moved destroys the socket at the end.
  ZmqSocket moved = std::move(pub);
  EXPECT_FALSE(pub);
  EXPECT_TRUE(moved);
}

TEST(Zmq, CzmqInstallsNoSignalHandlers) {
  // The empty list attaches nothing, but creating the socket is enough to start CZMQ, which is
  // when it would install its handlers.
  ZmqSocket s = InitZmqPub("");
  ASSERT_TRUE(s);
  EXPECT_STREQ(getenv("ZSYS_SIGHANDLER"), "false");
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa;
    // With a null new action, sigaction only reads the current one and changes nothing.
    ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << sig;
  }
}

// The line break inside the raw string is part of the pattern: the output must be this single
// line, with its newline and nothing after it.
const char* kPubFatal =
    R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[server\] NewXPub zmq pub create failed!
$)";
const char* kSubFatal =
    R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[server\] NewSub zmq sub connect failed!
$)";

TEST(ZmqDeathTest, AnEndpointThatCannotBeAttachedEndsTheProcess) {
  // CZMQ runs background threads by now, and a plain fork would copy only the calling thread. This
  // style starts the test program afresh for each death test, so the child sets up its own
  // sockets.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int port = testenv::FreePort();
  ZmqSocket taken = InitZmqPub(Tcp(port));
  // Tcp(port) with and without "@" fails because taken already holds that port. The last entry
  // shows that one bad endpoint fails the whole list.
  for (const std::string& ep : {std::string("nonsense"), std::string("bogus://x"),
                                Tcp(port), "@" + Tcp(port), Tcp(0) + "," + "nonsense"}) {
    EXPECT_EXIT((void)InitZmqPub(ep), ::testing::ExitedWithCode(1), kPubFatal) << ep;
  }
  // A bare Tcp(port) is not in this list: a subscriber connects to it, and a port in use is what
  // it needs. Only the "@" form, which binds, collides with taken.
  for (const std::string& ep : {std::string("nonsense"), std::string("tcp://127.0.0.1"),
                                "@" + Tcp(port), Tcp(port) + ",bogus://x"}) {
    EXPECT_EXIT((void)InitZmqSub(ep, "jobnexa"), ::testing::ExitedWithCode(1), kSubFatal) << ep;
  }
}

}  // namespace
}  // namespace utility
