/*
 * Gives a new miner record its starting state in one pass: counters, times, difficulty, a copy of
 * the server's job and the share limits derived from the configuration. The coin's InitMiner hook
 * runs last, so it finds these values set and can replace them.
 */
#include "internal/server/miner_init.h"


#include "internal/server/coin/config.h"
#include "internal/server/coin/guid.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/tcp_conn.h"

namespace server {

// The miner is not shared yet: its fields are set without TxLock.
void init_miner(coin::MinerObj& miner, std::shared_ptr<utility::TcpConn> conn,
                coin::ServerContext& server) NO_THREAD_SAFETY_ANALYSIS {
  miner.NeedExit.store(0);
  miner.ZlogInit = false;
  // The address is taken now because conn is moved into the record further down.
  miner.FromIP = conn ? conn->RemoteAddr() : std::string();
  const auto now = coin::MinerObj::Clock::now();

  const coin::DiffConfig& diff = server.Config->Diff;
  miner.Accepts = 0;
  miner.Rejects = 0;
  miner.StartSubmitTime = now;
  miner.LastSubmitime = now;
  miner.M5SubmitTime = now;
  miner.OfflineTime = now;
  miner.Name = server.MinerType;
  // Can come back empty; the listener checks for that and refuses the connection.
  miner.MinerId = coin::Guid();
  miner.Conn = std::move(conn);
  miner.Keepalive.KeepliveCnt = 0;
  miner.Keepalive.RecvedLiveAck.store(false);
  miner.Keepalive.PongFailCnt = 0;
  miner.Keepalive.PingCnt = 0;
  miner.Diff.Difficulty = diff.StartDifficulty;
  miner.Diff.DifficultyNext = -1;
  miner.LastJobId.clear();
  miner.Server = &server;
  miner.SubmitIndex = 0;
  {
    utility::MutexLock lk(&server.SLock);
    miner.JobState.Job = coin::MinerJob(server.JobState.SJob);
  }
  miner.Status = "connected";
  miner.ConnSetupTime = now;
  // Makes the first nexa notify of a non-GPU miner carry a true clean flag; that notify then
  // resets it.
  miner.JobState.Reconnect = true;
  miner.Authorized = false;
  miner.MinerIndex = server.MinerIndex;

  coin::VarDiffOptions& v = miner.Diff.VarDiffOpt;
  v.VariancePercent = diff.DiffAdjustPercentage;
  v.AdjustTime = diff.DiffAdjustTime;
  v.AdjustInterval = diff.DiffAdjustInterval;
  v.MinDiff = diff.DiffMin;
  v.MaxDiff = diff.DiffMax;
  // Uses the difficulty set above and needs a non-zero AdjustInterval. With a time of six
  // intervals, difficulty 2 and a variance of 0.3, the target is 12 and the limits are 8.4 and
  // 15.6.
  v.TargetShares = (v.AdjustTime / v.AdjustInterval) * miner.Diff.Difficulty;
  v.MinShares = (1 - v.VariancePercent) * v.TargetShares;
  v.MaxShares = (1 + v.VariancePercent) * v.TargetShares;
  v.SubmitShares = 0;
  v.SilenceCount = 0;
  v.Uptimes = 0;
  v.Downtimes = 0;
  v.Level = 1;
  v.LastCalcTime = now;
  v.LastSubmitTime = now;
  miner.Diff.DiffHandler.Init(miner.Diff.Difficulty, diff.DiffMin, diff.DiffMax,
                              diff.DiffAdjustInterval);

  if (server.CoinCtx.InitMiner) server.CoinCtx.InitMiner(miner);
}

}  // namespace server
