#include "internal/server/alph/notify.h"

#include <mutex>
#include <string>

#include "internal/server/alph/alph.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/coin/miner_log.h"
#include "internal/stratum/job_list.h"
#include "internal/stratum/send.h"
#include "internal/utility/json.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/target.h"

namespace alph {

bool EncodeLine(const Notify_msg_alph& m, std::string& out) {
  out.clear();
  if (m.Params == nullptr) return false;
  out.reserve(m.Params->HeaderBlob.size() + m.Params->TxsBlob.size() + 256);
  utility::json::Writer w(out);
  w.BeginObject().Key("id").Null().Member("method", m.Method).Key("params").BeginArray();
  msg::WriteAlphStratumJob(w, *m.Params);
  w.EndArray().EndObject();
  out += '\n';
  return w.ok();
}

msg::AlphStratumJob NotifyParams(const msg::AlphStratumJob& job, std::string share_target) {
  msg::AlphStratumJob p;
  p.JobId = job.JobId;
  p.HeaderBlob = job.HeaderBlob;
  p.Height = job.Height;
  p.FromGroup = job.FromGroup;
  p.ToGroup = job.ToGroup;
  p.TxsBlob = job.TxsBlob;
  p.TargetBlob = std::move(share_target);
  return p;
}

void alph_parse_miner_notify(coin::MinerObj& miner, const msg::AlphStratumJob& job) {
  if (miner.AlphJob.Height != job.Height) miner.Job.IsClean = true;
  // Keep the miner's own extranonce1 text, made once per miner, so that the
  // job copies in its job map share it.
  msg::SharedText extranonce1 = std::move(miner.AlphJob.Extranonce1);
  if (extranonce1 != miner.Job.Extranonce1) extranonce1 = miner.Job.Extranonce1;
  miner.AlphJob = job;
  miner.AlphJob.Extranonce1 = std::move(extranonce1);
  miner.Job.Extranonce2_size = job.Extranonce2_size;
}

void AlphNotify(coin::MinerObj& miner) {
  bool changed;
  double difficulty;
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    if (miner.Status != "authorized" && miner.Status != "online") return;
    changed = coin::TakePendingDifficulty(miner);
    difficulty = miner.Difficulty;
  }
  if (changed) {
    stratum::Set_difficulty(miner);
    logg->Info("[gbt]", {{"update Diff", difficulty}});
  }

  std::lock_guard<std::mutex> lk(miner.TxLock);
  utility::Checked<std::string> target = utility::AlphDiffToTarget2(miner.Difficulty);
  if (!target.ok()) logg->Error("[server]", {{"AlphDiffToTarget2", target.error}});
  msg::AlphStratumJob params = NotifyParams(miner.AlphJob, std::move(target.value));

  miner.CurHeight = miner.AlphJob.Height;
  miner.AlphJob.JobDifficulty = miner.Difficulty;
  miner.Jobs.StoreIfAbsent(miner.AlphJob.JobId.str(), coin::JobRecord(miner.AlphJob));
  miner.Job.Job_id = miner.AlphJob.JobId.str();
  stratum::AddAndUpdateJob(miner);
  stratum::UpdateJobs(miner);
  ++miner.JobId;

  std::string line;
  if (!EncodeLine(Notify_msg_alph{.Params = &params}, line)) {
    logg->Error("[server]", {{"Marshal", "notify holds a value JSON cannot carry"}});
    return;
  }
  stratum::Conn_tx(miner.Conn.get(), line);
  logg->Debug("[server]", {{"tx", line}});
  // Written under TxLock: authorization replaces the per-miner log under it.
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
}

void Notify(coin::MinerObj& miner) { AlphNotify(miner); }

void SetDifficulty(coin::MinerObj& miner) {
  std::string line = stratum::AlphSetExtranonce();
  {
    std::lock_guard<std::mutex> lk(miner.TxLock);
    std::string err;
    if (!stratum::Conn_tx(miner.Conn.get(), line, &err)) {
      utility::StdoutLine("alph.set_extranonce发送消息失败: " + err);
    }
  }
  stratum::Set_difficulty(miner);
}

void HandleJobMsg(coin::ServerContext& server, std::string_view text) {
  logg->Warn("[server]", {{"receive", "job"}});
  msg::AlphStratumJob job;
  std::string err;
  if (!msg::DecodeAlphStratumJob(text, job, &err)) {
    logg->Error("[server]", {{"Unmarshal", err}});
    return;
  }
  {
    std::lock_guard<std::mutex> lk(server.SLock);
    server.AlphJob = std::move(job);
  }
  // The job intake is the only writer of the newest job: read it unlocked.
  const msg::AlphStratumJob& cur = server.AlphJob;
  if (logg->Enabled(utility::LogLevel::Debug)) {
    logg->Debug("[gbt]", {{"Target", cur.TargetBlob.view()}});
    logg->Debug("[gbt]", {{"Height", cur.Height},
                          {"Target", cur.TargetBlob.view()},
                          {"Header", cur.HeaderBlob.view()}});
  }
  server.NetHight.store(cur.Height);
  {
    std::lock_guard<std::mutex> lk(server.SLock);
    server.NetTarget = cur.TargetBlob.str();
  }
  coin::FanOutJob(
      server, *logg, [&cur](coin::MinerObj& miner) { alph_parse_miner_notify(miner, cur); },
      AlphNotify);
}

}  // namespace alph
