// The disconnect of a connection task: removal at once, the linger of a
// miner that was "online" and its end by a takeover from another task,
// with the keepalive walking the same records meanwhile; and the move of
// an accepted miner's task to a fresh thread once it is authorized.
#include "internal/server/connection.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/server/connection_testutil.h"
#include "internal/server/keepalive.h"
#include "internal/server/linger.h"
#include "internal/server/task.h"
#include "tests/support/server_fixture.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// The tasks write their last log line after leaving the map; the context
// must outlive that.
void WaitLogCount(testutil::Context& c, const std::string& text, size_t n) {
  for (int i = 0; i < 250 && testenv::CountOf(c.Log(), text) < n; i++)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
}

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
  WaitLogCount(c, "\"miner disconnected\"", 2);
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
  WaitLogCount(c, "\"miner disconnected\"", 1);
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
  WaitLogCount(c, "\"miner disconnected\"", kN);
}

// The threads of this process, by id.
std::vector<pid_t> Threads() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    ::closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ThreadAlive(pid_t tid) {
  struct stat st;
  return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// A thread of this process waiting in recv, other than those in skip.
pid_t ThreadWaitingInRecv(const std::vector<pid_t>& skip) {
  for (pid_t t : Threads())
    if (!std::binary_search(skip.begin(), skip.end(), t) && testutil::WaitingInRecv(t) != 0) return t;
  return 0;
}

// A task started for an accepted miner moves to a fresh thread once the
// authorization has left the miner idle, and the thread of the set-up
// ends; lines sent together with the authorization keep the task where it
// is until they are handled. Later lines, pipelined or not, are answered
// and the disconnect still runs.
TEST(ConnectionTask, GoesOnOnAFreshThreadOnceAuthorized) {
  const struct {
    const char* name;
    std::vector<std::string> sends;  // the authorization first
    std::vector<std::string> replies;
  } cases[] = {
      {"alone",
       {"{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"x\"]}\n"},
       {"{\"id\":null,\"method\":\"mining.notify\""}},
      {"pipelined",
       {"{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"abc.rig2\",\"x\"]}\n"
        "{\"id\":2,\"method\":\"mining.extranonce.subscribe\"}\n"},
       {"{\"id\":null,\"method\":\"mining.notify\"", "{\"id\":2,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::AlphMiner w;
    auto& peer = w.peer;
    const std::vector<pid_t> before = Threads();
    std::string err;
    ASSERT_TRUE(StartMinerConnection(w.m, &err)) << err;
    pid_t first = 0;
    for (int i = 0; i < 500 && (first = ThreadWaitingInRecv(before)) == 0; i++)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(first, 0) << "the task never waited for its first line";

    for (const auto& line : c.sends) ASSERT_TRUE(peer->Send(line));
    for (const auto& reply : c.replies) ASSERT_TRUE(peer->ReadUntil(reply, 5s)) << reply;
    for (int i = 0; i < 500 && ThreadAlive(first); i++) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ThreadAlive(first)) << "the set-up's thread goes on serving";
    std::vector<pid_t> skip = before;
    skip.push_back(first);
    std::sort(skip.begin(), skip.end());
    pid_t next = 0;
    for (int i = 0; i < 500 && (next = ThreadWaitingInRecv(skip)) == 0; i++)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(next, 0) << "no thread waits for the next line";

    ASSERT_TRUE(peer->Send("{\"id\":7,\"method\":\"mining.extranonce.subscribe\"}\n"));
    EXPECT_TRUE(peer->ReadUntil("{\"id\":7,", 5s));
    peer->Close();
    for (int i = 0; i < 500 && w.c.ctx.Miners.Contains(w.m->MinerId); i++)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(w.c.ctx.Miners.Contains(w.m->MinerId));
    for (int i = 0; i < 500 && next != 0 && ThreadAlive(next); i++)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the task's last log line
  }
}

}  // namespace
}  // namespace server
