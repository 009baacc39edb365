// The disconnect of a connection task: removal at once, the linger of a
// miner that was "online" and its end by a takeover from another task,
// with the keepalive walking the same records meanwhile; and an accepted
// miner served across its task's move to a fresh thread once authorized.
#include "internal/server/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/connection_testutil.h"
#include "internal/server/keepalive.h"
#include "internal/server/linger.h"
#include "internal/server/task.h"
#include "tests/support/server_fixture.h"

namespace server {
namespace {

using namespace std::chrono_literals;

bool WaitGone(coin::ServerContext& ctx, const std::string& id, std::chrono::milliseconds t) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (!ctx.Miners.Contains(id)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !ctx.Miners.Contains(id);
}

void Serve(std::shared_ptr<coin::MinerObj> m) {
  std::string err;
  ASSERT_TRUE(StartTask(kConnectionStack, [m] { handle_miner_connection(m); }, &err)) << err;
}

TEST(Disconnect, LingerOnlyAfterOnlineAndEndsOnTakeover) {
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> p1, p2;
  auto authorized = c.NewMiner(p1);
  auto online = c.NewMiner(p2);
  {
    utility::MutexLock lk(&online->TxLock);
    online->Status = "online";
    online->Accepts = 4;
  }
  {
    utility::MutexLock lk(&authorized->TxLock);
    authorized->Status = "authorized";
  }
  Serve(authorized);
  Serve(online);

  // The keepalive walks the records all the while.
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    auto t = std::chrono::system_clock::now();
    while (!stop.load()) {
      t += 5s;
      c.ctx.Miners.Range([&](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
        keepalive_step(*m, t);
        return true;
      });
      std::this_thread::sleep_for(5ms);
    }
  });

  p1->Close();
  p2->Close();
  EXPECT_TRUE(WaitGone(c.ctx, authorized->MinerId, 2s));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.ctx.Miners.Contains(online->MinerId)) << "an online miner lingers";
  {
    utility::MutexLock lk(&online->TxLock);
    EXPECT_EQ(online->Status, "offline");
    EXPECT_EQ(online->OfflineTime, online->LastSubmitime);
  }
  online->NeedExit.store(1);
  EXPECT_TRUE(WaitGone(c.ctx, online->MinerId, 2500ms));
  stop.store(true);
  walker.join();
  // The tasks write their last log line after leaving the map.
  EXPECT_TRUE(testutil::WaitServed(authorized));
  EXPECT_TRUE(testutil::WaitServed(online));
  std::string log = c.Log();
  EXPECT_NE(log.find("\"miner disconnected\":\"" + online->MinerId + "\""), std::string::npos);
  EXPECT_NE(log.find("\"ReadString\":\"EOF\""), std::string::npos);
}

// A lingering record holds neither its descriptor nor its task, and leaves
// the map once its linger time has passed.
TEST(Disconnect, LingerEndsAfterItsTime) {
  SetLingerTimeForTest(2s);
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> peer;
  auto online = c.NewMiner(peer);
  {
    utility::MutexLock lk(&online->TxLock);
    online->Status = "online";
    online->Accepts = 1;
  }
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::string err;
  ASSERT_TRUE(StartTask(kConnectionStack, [online, returned] {
    handle_miner_connection(online);
    returned->store(true);
  }, &err)) << err;

  auto t0 = std::chrono::steady_clock::now();
  peer->Close();
  for (int i = 0; i < 100 && !returned->load(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned->load()) << "the connection task waits out the linger";
  EXPECT_EQ(online->Conn->fd(), -1) << "the descriptor is kept";
  EXPECT_TRUE(c.ctx.Miners.Contains(online->MinerId));
  EXPECT_TRUE(WaitGone(c.ctx, online->MinerId, 5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(testutil::WaitServed(online));
  EXPECT_EQ(testenv::CountOf(c.Log(), "\"miner disconnected\":\"" + online->MinerId + "\""), 1u);
  SetLingerTimeForTest(kLingerTime);
}

// Many connections read, answer and close at once.
TEST(Connection, ManyAtOnce) {
  testutil::Context c;
  constexpr int kN = 64;
  std::vector<std::unique_ptr<testenv::StratumConn>> peers(kN);
  std::vector<std::shared_ptr<coin::MinerObj>> miners;
  for (int i = 0; i < kN; i++) miners.push_back(c.NewMiner(peers[i]));
  for (auto& m : miners) Serve(m);
  for (auto& p : peers) ASSERT_TRUE(p->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n[]\n"));
  for (auto& p : peers) {
    EXPECT_EQ(p->ReadLine(5s).value_or("none"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n");
    EXPECT_EQ(p->ReadLine(5s).value_or("none"),
              "{\"id\":0,\"result\":null,\"error\":[27,\"Illegal params\",null]}\n");
    p->Close();
  }
  for (auto& m : miners) EXPECT_TRUE(WaitGone(c.ctx, m->MinerId, 5s));
  for (auto& m : miners) EXPECT_TRUE(testutil::WaitServed(m));
  EXPECT_EQ(testenv::CountOf(c.Log(), "\"miner disconnected\""), static_cast<size_t>(kN));
}

// A task started for an accepted miner goes on on a fresh thread once the
// authorization has left the miner idle. Lines sent together with the
// authorization, a line cut in two around it and lines after it are all
// answered, in order, and the disconnect runs once.
TEST(ConnectionTask, ServesTheMinerAcrossItsMoveOnceAuthorized) {
  const std::string authorize =
      "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"x\"]}\n";
  const std::string extranonce = "{\"id\":2,\"method\":\"mining.extranonce.subscribe\"}\n";
  const struct {
    const char* name;
    std::vector<std::string> sends;  // the rest once the authorization is answered
  } cases[] = {
      {"alone", {authorize}},
      {"pipelined", {authorize + extranonce}},
      {"cut line", {authorize + extranonce.substr(0, 20), extranonce.substr(20)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::AlphMiner w;
    auto& peer = w.peer;
    std::string err;
    ASSERT_TRUE(StartMinerConnection(w.m, &err)) << err;
    ASSERT_TRUE(peer->Send(c.sends[0]));
    ASSERT_TRUE(peer->ReadUntil("{\"id\":null,\"method\":\"mining.notify\"", 5s));
    for (size_t i = 1; i < c.sends.size(); i++) ASSERT_TRUE(peer->Send(c.sends[i]));
    if (c.sends.size() > 1 || c.sends[0] != authorize) {
      EXPECT_EQ(peer->ReadLine(5s).value_or("none"),
                "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":true}\n");
    }
    // Later lines, one at a time and two at once.
    ASSERT_TRUE(peer->Send("{\"id\":7,\"method\":\"mining.extranonce.subscribe\"}\n"));
    EXPECT_EQ(peer->ReadLine(5s).value_or("none"),
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":true}\n");
    ASSERT_TRUE(peer->Send("{\"id\":8,\"method\":\"mining.extranonce.subscribe\"}\n[]\n"));
    EXPECT_EQ(peer->ReadLine(5s).value_or("none"),
              "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":true}\n");
    EXPECT_EQ(peer->ReadLine(5s).value_or("none"),
              "{\"id\":0,\"result\":null,\"error\":[27,\"Illegal params\",null]}\n");
    peer->Close();
    EXPECT_TRUE(WaitGone(w.c.ctx, w.m->MinerId, 5s));
    EXPECT_TRUE(testutil::WaitServed(w.m));
    const std::string log = w.c.Log();
    EXPECT_EQ(testenv::CountOf(log, "\"miner disconnected\":\"" + w.m->MinerId + "\""), 1u);
    EXPECT_EQ(testenv::CountOf(log, "\"ReadString\":\"EOF\""), 1u);
  }
}

}  // namespace
}  // namespace server
