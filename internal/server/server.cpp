#include "internal/server/server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/db/context.h"
#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/dbif/tables.h"
#include "internal/server/listener.h"
#include "internal/utility/log_file_writer.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/redis.h"
#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"
#include "internal/utility/zmq.h"

namespace server {

coin::ServerContext& ServerCtx = *new coin::ServerContext();  // never destroyed

namespace {

constexpr size_t kSyncJobCapacity = 256;
constexpr size_t kExitDbMinersCapacity = 256;
constexpr size_t kExitPingCapacity = 32768;
// How long the stop waits for the share checks in progress.
constexpr auto kShareDrain = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<coin::ServerConfig> InitConfig() {
  std::ifstream in("server.conf", std::ios::binary);
  if (!in) utility::ProcessLineFatal("open server.conf: no such file or unreadable");
  std::ostringstream buf;
  buf << in.rdbuf();
  auto cfg = std::make_shared<coin::ServerConfig>();
  std::string err;
  if (!coin::DecodeServerConfig(buf.str(), *cfg, &err)) utility::ProcessLineFatal(err);
  if (!CheckListenAddress(cfg->Host.Listen, &err)) utility::ProcessLineFatal("[server] " + err);
  return cfg;
}

bool Start(const std::string& coin, std::shared_ptr<db::DbContext> dbctx) {
  coin::ServerContext& s = ServerCtx;

  s.MinerType = coin;
  s.FlagAliving.store(0);
  s.FlagAlivingExit.store(0);
  s.MinerIndex = 0;
  s.Windows = {};
  {
    utility::MutexLock lk(&s.SLock);
    s.JobState.NetTarget.clear();
  }
  s.NetHight.store(0);
  s.Synced.store(false);
  s.ExitFlag.store(false);
  s.Shares.Open();

  s.SyncJobChan = std::make_shared<coin::BoolQueue>(kSyncJobCapacity);
  s.ExitDbMiners = std::make_shared<coin::BoolQueue>(kExitDbMinersCapacity);
  s.DbCtx = dbctx;

  std::shared_ptr<coin::ServerConfig> cfg = InitConfig();
  s.Config = cfg;
  s.RefDifficulty = 1.0;

  utility::LoggInit li = utility::InitLogg(cfg->Log, cfg->Logrotae, coin, "server");
  s.Logg = li.logger;
  s.LogR = li.writer;
  coin::ReportMinerLogsTo(s.Logg);

  utility::RedisOptions ro;
  ro.addr = cfg->Redis.Addr;
  ro.password = cfg->Redis.Password;
  ro.db = cfg->Redis.DB;
  s.RedisClient = std::make_shared<utility::RedisClient>(ro);
  utility::RedisStatus st = s.RedisClient->Set("server", coin);
  if (!st.ok) {
    utility::StdoutLine(st.error);
    const std::string addr = ro.addr.empty() ? std::string(utility::kRedisDefaultAddr) : ro.addr;
    utility::ProcessLine("[server] redis " + addr + ": writing key \"server\" failed: " + st.error);
    return false;
  }

  register_signal(dbctx);
  register_user_signal(s);

  dbif::Create_db_tables(*dbctx, s.MinerType);

  {
    auto pub = std::make_shared<utility::ZmqSocket>(utility::InitZmqPub(cfg->Zmq.Pub));
    utility::MutexLock lk(&s.SLock);
    s.PubCh = std::move(pub);
  }
  {
    auto sub = std::make_shared<utility::ZmqSocket>(utility::InitZmqSub(cfg->Zmq.Sub, "job" + coin));
    utility::MutexLock lk(&s.SubLock);
    s.SubCh = std::move(sub);
  }

  s.ExitPingChan = std::make_shared<coin::BoolQueue>(kExitPingCapacity);
  s.Started = true;

  const coin::CoinObj* row = FindCoinObj(coin);
  // The entry refuses such a name before anything starts; this guards
  // other callers, since no back-end means nothing could run.
  if (row == nullptr) utility::ProcessLineFatal("unknown coin \"" + coin + "\": no back-end");
  s.CoinCtx = *row;

  s.CoinCtx.Init(s);
  s.CoinCtx.Start();

  std::thread(StartServer, std::ref(s)).detach();
  std::thread(HandleJob, std::ref(s)).detach();
  std::thread(ServerLivingHandler, std::ref(s)).detach();

  (void)dbctx->AppExit->Receive();  // the value carries nothing: any one means stop
  utility::ProcessLine("received exit signal");
  return true;
}

void Stop() {
  coin::ServerContext& s = ServerCtx;
  utility::ProcessLine("enter Stop");
  s.ExitFlag.store(true);
  // From here no miner is accepted and no share answered: a share's row
  // must reach the database side before its final flush (StopDb).
  {
    utility::MutexLock lk(&s.ListenerLock);
    if (s.Listener) s.Listener->Close();
  }
  s.Shares.Close();

  if (s.Started) {
    s.Miners.Range([&](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
      if (m) {
        if (m->Conn) m->Conn->Close();
        s.Miners.Delete(m->MinerId);
      }
      return true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  s.Started = false;

  s.FlagAlivingExit.store(1);

  // After an early return of Start the keepalive queue was never made;
  // nobody waits on these queues once Stop runs, so a send must not wait,
  // and a full queue already holds a stop notice.
  if (s.ExitPingChan) (void)s.ExitPingChan->TrySend(true);
  if (s.ExitDbMiners) (void)s.ExitDbMiners->TrySend(true);

  if (s.CoinCtx.Stop) s.CoinCtx.Stop();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The checks still under way hand their rows over.
  if (int64_t inside = s.Shares.Drain(kShareDrain); inside > 0) {
    std::shared_ptr<utility::Logger> dblog = s.DbCtx ? s.DbCtx->Logg : nullptr;
    if (dblog) dblog->Error("[db]", {{"blk_detail rows of share checks still running at stop", inside}});
  }
  utility::ProcessLine("Stopped");

  // Per-miner lines queued so far reach their files before the server
  // log, where the writer reports, is closed.
  coin::MinerLogs().Flush();
  if (s.LogR) s.LogR->Close();
  if (s.Logg) s.Logg->Sync();
  if (s.RedisClient) s.RedisClient->Close();
  {
    utility::MutexLock lk(&s.SubLock);
    s.SubCh.reset();
  }
  {
    utility::MutexLock lk(&s.SLock);
    s.PubCh.reset();
  }
  if (s.ExitPingChan) s.ExitPingChan->Close();
  if (s.SyncJobChan) s.SyncJobChan->Close();
}

}  // namespace server
