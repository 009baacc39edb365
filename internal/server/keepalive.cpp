/*
 * Pings connected miners and closes those that stay silent, from one loop that walks the server's
 * miner table on each tick. A step first consumes the received-line mark and updates the silence
 * count, then closes the connection, waits or pings. The counters are changed without a lock;
 * TxLock is taken just for log lines and for sending.
 */
#include "internal/server/keepalive.h"

#include <chrono>
#include <memory>
#include <string>

#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/messages.h"
#include "internal/stratum/send.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"

namespace server {

namespace {

void MinerLine(coin::MinerObj& miner, const std::string& text)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(text + " " + miner.User + "." + miner.Miner);
}

}  // namespace

void keepalive_step(coin::MinerObj& miner, std::chrono::system_clock::time_point now) {
  if (now - miner.ConnSetupTime < kKeepaliveGrace) return;

  // Reads and clears the mark in one atomic step; with a separate load and store, a line arriving
  // between them would be lost.
  if (miner.Keepalive.RecvedLiveAck.exchange(false)) {
    miner.Keepalive.PongFailCnt = 0;
  } else {
    miner.Keepalive.PongFailCnt++;
    if (miner.Keepalive.PongFailCnt > kMaxSilentTicks) {
      {
        // The lock ends with this block, before Close is called.
        utility::MutexLock lk(&miner.TxLock);
        MinerLine(miner, "ping failed " + std::to_string(miner.Keepalive.PongFailCnt));
      }
      if (miner.Conn) miner.Conn->Close();
      return;
    }
  }

  miner.Keepalive.PingCnt++;
  if (miner.Keepalive.PingCnt <= kPingEvery) return;
  miner.Keepalive.PingCnt = 0;
  stratum::Ping_msg ping;
  ping.ID = miner.Keepalive.KeepliveCnt;
  // The number is used up even if encoding or sending fails, so a later ping never repeats it.
  miner.Keepalive.KeepliveCnt += 1;
  std::string line, err;
  const bool encoded = stratum::Marshal(ping, line, &err);
  utility::MutexLock lk(&miner.TxLock);
  if (!encoded) {
    MinerLine(miner, "failed to Marshal " + err);
    return;
  }
  line.push_back('\n');
  if (!stratum::SendLine(miner, line, &err)) {
    MinerLine(miner, "failed to do_keeplive_ping " + err);
  }
}

void do_keepalive_ping(coin::ServerContext& server) {
  // Local copies keep the queue and the logger alive for as long as the loop runs.
  std::shared_ptr<coin::BoolQueue> exit_chan = server.ExitPingChan;
  std::shared_ptr<utility::Logger> logg = server.Logg;
  auto tick = std::chrono::steady_clock::now() + kKeepaliveTick;
  while (!server.ExitFlag.load()) {
    std::optional<bool> v = exit_chan->ReceiveFor(tick - std::chrono::steady_clock::now());
    // An empty result may mean a timeout or a closed queue, so closed() is asked as well. The
    // received value itself does not matter.
    if (v.has_value() || exit_chan->closed()) {
      if (logg) logg->Error("[server]", {{"do_keepalive_ping", "exit by chan"}});
      return;
    }
    // Set before the walk, so a long walk does not push the ticks back.
    tick = std::chrono::steady_clock::now() + kKeepaliveTick;
    server.Miners.Range([](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
      if (m) keepalive_step(*m, std::chrono::system_clock::now());
      return true;
    });
  }
}

void HandleKeepAlive(coin::ServerContext& server) { do_keepalive_ping(server); }

}  // namespace server
