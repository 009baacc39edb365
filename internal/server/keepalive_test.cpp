#include "internal/server/keepalive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/server/connection_testutil.h"

namespace server {
namespace {

using namespace std::chrono_literals;

std::string Ping(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"mining.ping\",\"params\":null}\n";
}

// Ticks by hand: nothing while the connection is young, pings 0, 1, 2 at
// the 4th, 8th and 12th counted silent tick, the close at the 13th.
TEST(KeepaliveStep, SilentMinerPingedThenClosed) {
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> peer;
  auto m = c.NewMiner(peer);
  const auto t0 = m->ConnSetupTime;
  m->Keepalive.RecvedLiveAck.store(true);  // lines within the first 10 s do not count
  keepalive_step(*m, t0 + 5s);
  keepalive_step(*m, t0 + 9999ms);
  EXPECT_EQ(m->Keepalive.PongFailCnt, 0);
  EXPECT_EQ(m->Keepalive.PingCnt, 0);
  EXPECT_TRUE(m->Keepalive.RecvedLiveAck.load());
  m->Keepalive.RecvedLiveAck.store(false);

  int pings = 0;
  for (int tick = 1; tick <= 13; tick++) {
    keepalive_step(*m, t0 + 10s + tick * 5s);
    EXPECT_EQ(m->Keepalive.PongFailCnt, tick);
    EXPECT_EQ(m->Conn->closed(), tick == 13);
    if (tick % 4 == 0) {
      EXPECT_EQ(peer->ReadLine(2s).value_or("none"), Ping(pings++)) << "tick " << tick;
    }
  }
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(m->Keepalive.PongFailCnt, 13);
  EXPECT_TRUE(m->Conn->closed());
  EXPECT_TRUE(peer->WaitClosed(2s));
  EXPECT_EQ(m->Keepalive.KeepliveCnt, 3);
}

// A miner that sends a line every tick is never closed and pinged every
// fourth tick.
TEST(KeepaliveStep, TalkingMinerStays) {
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> peer;
  auto m = c.NewMiner(peer);
  const auto t0 = m->ConnSetupTime;
  for (int tick = 1; tick <= 40; tick++) {
    m->Keepalive.RecvedLiveAck.store(true);
    keepalive_step(*m, t0 + 10s + tick * 5s);
    EXPECT_EQ(m->Keepalive.PongFailCnt, 0);
  }
  EXPECT_FALSE(m->Conn->closed());
  for (int id = 0; id < 10; id++) EXPECT_EQ(peer->ReadLine(2s).value_or("none"), Ping(id));
}

// A failed ping write closes the connection; later silent ticks keep
// counting and closing again without a ping.
TEST(KeepaliveStep, ClosedConnectionKeepsCounting) {
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> peer;
  auto m = c.NewMiner(peer);
  m->Conn->Close();
  const auto t0 = m->ConnSetupTime;
  for (int tick = 1; tick <= 15; tick++) keepalive_step(*m, t0 + 10s + tick * 5s);
  EXPECT_EQ(m->Keepalive.PongFailCnt, 15);
  EXPECT_EQ(m->Keepalive.KeepliveCnt, 3);
}

// The task ends on the first value of its stop queue.
TEST(DoKeepalivePing, EndsByChannel) {
  testutil::Context c;
  std::thread t([&] { do_keepalive_ping(c.ctx); });
  ASSERT_TRUE(c.ctx.ExitPingChan->Send(true));
  t.join();
  EXPECT_NE(c.Log().find("\"do_keepalive_ping\":\"exit by chan\""), std::string::npos);
}

// When the tick's walk is held up (here by the miner's send lock, which the
// ping needs), the next tick still comes one period after the one before,
// not one period after the walk.
TEST(DoKeepalivePing, SlowWalkDoesNotDelayTheNextTick) {
  testutil::Context c;
  std::unique_ptr<testenv::StratumConn> peer;
  auto m = c.NewMiner(peer);
  m->ConnSetupTime -= 1h;
  m->Keepalive.PingCnt = kPingEvery;  // the first tick pings
  m->Keepalive.RecvedLiveAck.store(true);
  // The time at which a tick has cleared the miner's received-line mark.
  auto cleared = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 3 * kKeepaliveTick;
    while (m->Keepalive.RecvedLiveAck.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    return std::chrono::steady_clock::now();
  };
  std::thread t;
  std::chrono::steady_clock::time_point first;
  {
    utility::MutexLock lk(&m->TxLock);
    t = std::thread([&] { do_keepalive_ping(c.ctx); });
    first = cleared();
    std::this_thread::sleep_for(2s);  // the walk waits this long for the lock
  }
  EXPECT_EQ(peer->ReadLine(2s).value_or("none"), Ping(0));  // the first walk is done
  m->Keepalive.RecvedLiveAck.store(true);
  const auto second = cleared();
  ASSERT_TRUE(c.ctx.ExitPingChan->Send(true));
  t.join();
  EXPECT_FALSE(m->Keepalive.RecvedLiveAck.load());
  EXPECT_GT(second - first, kKeepaliveTick - 500ms);
  EXPECT_LT(second - first, kKeepaliveTick + 1s);
}

}  // namespace
}  // namespace server
