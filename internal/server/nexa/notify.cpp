#include "internal/server/nexa/notify.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/coin/job_fanout.h"
#include "internal/server/coin/last_parts.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/protocol.h"
#include "internal/stratum/notify_finish.h"
#include "internal/stratum/send.h"
#include "internal/utility/hex.h"
#include "internal/utility/json.h"
#include "internal/utility/logger.h"
#include "internal/utility/target.h"

namespace nexa {

bool EncodeLine(const Notify_msg_nexa& m, std::string& out) {
  out.clear();
  out.reserve(m.Params.Header.size() + 128);
  utility::json::Writer w(out);
  w.BeginObject().Key("id").Null().Member("method", m.Method).Key("params").BeginArray();
  w.String(m.Params.JobId).String(m.Params.Header).String(m.Params.NBits);
  w.Uint(m.Params.CurTime).Bool(m.Params.Clean);
  w.EndArray().EndObject();
  out += '\n';
  return w.ok();
}

bool EncodeLine(const Notify_msg_nexa_gpu& m, std::string& out) {
  out.clear();
  out.reserve(m.Params.Header.size() + 128);
  utility::json::Writer w(out);
  w.BeginObject().Member("jsonrpc", m.Jsonrpc).Key("id").Null().Member("method", m.Method);
  w.Key("params").BeginArray();
  w.String(m.Params.JobId).String(m.Params.Header).Uint(m.Params.Height).String(m.Params.NBits);
  w.EndArray().EndObject();
  out += '\n';
  return w.ok();
}

std::string JobIdText(uint32_t job_id) {
  const uint8_t big_endian[4] = {static_cast<uint8_t>(job_id >> 24),
                                 static_cast<uint8_t>(job_id >> 16),
                                 static_cast<uint8_t>(job_id >> 8), static_cast<uint8_t>(job_id)};
  return utility::HexEncode(big_endian);
}

namespace {

// A job's notify lines without the job id (and the clean flag): the same
// for every miner of the job, so they are encoded once. The lines are
// head + job id + tail, the plain tail ending in the clean flag and "]}\n".
struct LineParts {
  msg::SharedText header, nbits;  // the job's texts: held so their identity stays theirs
  uint64_t cur_time = 0;
  uint32_t height = 0;
  bool encoded = false;
  std::string plain_head, plain_tail;  // plain_tail stops before the clean flag
  std::string gpu_head, gpu_tail;
};

// Splits a line encoded with an empty job id around that id: head ends with
// the id's opening quote, tail starts with its closing quote.
bool SplitAtJobId(const std::string& line, std::string& head, std::string& tail) {
  static constexpr std::string_view kOpen = "\"params\":[\"";
  size_t at = line.find(kOpen);
  if (at == std::string::npos) return false;
  at += kOpen.size();
  head = line.substr(0, at);
  tail = line.substr(at);
  return true;
}

LineParts BuildParts(const msg::NexaStratumJob& job) {
  LineParts p;
  p.header = job.Header;
  p.nbits = job.NBits;
  p.cur_time = job.CurTime;
  p.height = job.Height;
  std::string line;
  Notify_msg_nexa plain;
  plain.Params = {"", job.Header.view(), job.NBits.view(), job.CurTime, false};
  static constexpr std::string_view kFalseEnd = "false]}\n";
  bool ok = EncodeLine(plain, line) && SplitAtJobId(line, p.plain_head, p.plain_tail) &&
            p.plain_tail.size() >= kFalseEnd.size();
  if (ok) p.plain_tail.resize(p.plain_tail.size() - kFalseEnd.size());
  Notify_msg_nexa_gpu gpu;
  gpu.Params = {"", job.Header.view(), job.Height, job.NBits.view()};
  p.encoded = ok && EncodeLine(gpu, line) && SplitAtJobId(line, p.gpu_head, p.gpu_tail);
  return p;
}

std::shared_ptr<const LineParts> PartsFor(const msg::NexaStratumJob& job) {
  static auto* cache = new coin::LastParts<LineParts>();  // never destroyed: tasks outlive exit
  return cache->Get(
      [&](const LineParts& p) {
        return p.header.id() == job.Header.id() && p.nbits.id() == job.NBits.id() &&
               p.cur_time == job.CurTime && p.height == job.Height;
      },
      [&] { return BuildParts(job); });
}

}  // namespace

bool NotifyLine(const msg::NexaStratumJob& job, std::string_view job_id, bool gpu, bool clean,
                std::string& out) {
  std::shared_ptr<const LineParts> p = PartsFor(job);
  out.clear();
  if (!p->encoded) return false;
  const std::string& head = gpu ? p->gpu_head : p->plain_head;
  const std::string& tail = gpu ? p->gpu_tail : p->plain_tail;
  out.reserve(head.size() + job_id.size() + tail.size() + 9);
  out.append(head).append(job_id).append(tail);
  if (!gpu) out.append(clean ? "true]}\n" : "false]}\n");
  return true;
}

void nexa_parse_miner_notify(coin::MinerObj& miner,
                             const std::shared_ptr<const msg::NexaStratumJob>& job) {
  miner.JobState.TakeNewest(*job, job);
}

void NexaNotify(coin::MinerObj& miner) {
  utility::MutexLock lk(&miner.TxLock);
  if (miner.Status != "authorized" && miner.Status != "online") return;
  if (coin::TakePendingDifficulty(miner)) {
    // The difficulty line takes the lock itself.
    const double difficulty = miner.Diff.Difficulty;
    const bool plain_difficulty = miner.Protocol == "yxminer";
    lk.Unlock();
    if (plain_difficulty) {
      stratum::Set_difficulty(miner);
    } else {
      stratum::Set_difficulty_nexa(miner);
    }
    logg->Info("[gbt]", {{"update Diff", difficulty}});
    lk.Lock();
  }

  std::string job_id = JobIdText(miner.JobState.JobId);
  miner.JobState.Job.Job_id = job_id;
  const bool gpu = IsGpuProtocol(miner.Protocol);
  bool clean = false;
  if (!gpu) {
    clean = miner.JobState.Job.IsClean;
    if (miner.JobState.Reconnect) {
      clean = true;
      miner.JobState.Reconnect = false;
    }
  }
  const msg::NexaStratumJob& mine = miner.JobState.NexaJob();
  std::string line;
  const bool encoded = NotifyLine(mine, job_id, gpu, clean, line);
  miner.JobState.CurHeight = mine.Height;
  // Job ids count up per connection (32 bits) and the map keeps the jobs
  // of the newest 300 at most, so the id is never a key there.
  miner.Jobs.StoreNew(job_id, miner.JobState.Notified<msg::NexaStratumJob>(miner.Diff.Difficulty));
  stratum::FinishNotify(miner, *logg, encoded, line);
}

void Notify(coin::MinerObj& miner) { NexaNotify(miner); }

void SetDifficulty(coin::MinerObj& miner) {
  // Called by the connection task, the only writer of Protocol.
  if (UNGUARDED_READ(miner.Protocol) == "yxminer") {
    stratum::Set_difficulty(miner);
  } else {
    stratum::Set_difficulty_nexa(miner);
  }
}

namespace {

// The network difficulty of a target text, for the debug line only; 0 when
// the text does not hold 32 bytes.
double NetworkDiff(std::string_view target) {
  utility::HexDecoded d = utility::HexDecode(target);
  std::reverse(d.bytes.begin(), d.bytes.end());
  utility::Checked<double> diff = utility::Target2Diff(d.bytes);
  return diff.ok() ? diff.value : 0;
}

}  // namespace

void HandleJobMsg(coin::ServerContext& server, std::string_view text, coin::FanOutList& miners) {
  logg->Warn("[server]", {{"receive", "job"}});
  msg::NexaStratumJob job;
  std::string err;
  if (!msg::DecodeNexaStratumJob(text, job, &err)) {
    logg->Error("[server]", {{"Unmarshal", err}});
    return;
  }
  job.Extranonce2_size = 8;
  // One copy for every miner's job records.
  auto shared = std::make_shared<const msg::NexaStratumJob>(job);
  {
    utility::MutexLock lk(&server.SLock);
    server.JobState.NexaJob = std::move(job);
    server.JobState.SJob.Extranonce2_size = 8;
    server.JobState.NexaShared = shared;
  }
  // The job intake is the only writer of the newest job: read it unlocked.
  const msg::NexaStratumJob& cur = UNGUARDED_READ(server.JobState.NexaJob);
  if (logg->Enabled(utility::LogLevel::Debug)) {
    logg->Debug("[gbt]", {{"Target", cur.Target.view()}});
    logg->Debug("[gbt]", {{"Height", cur.Height}, {"Target", cur.Target.view()}, {"Header", cur.Header.view()}});
    logg->Debug("[gbt]", {{"Id", cur.Id}, {"network diff", NetworkDiff(cur.Target)}});
  }
  server.NetHight.store(cur.Height);
  {
    utility::MutexLock lk(&server.SLock);
    server.JobState.NetTarget = cur.Target.str();
  }
  coin::FanOutJob(
      server, miners, *logg, [&shared](coin::MinerObj& miner) {
        miner.TxLock.AssertHeld();  // FanOutJob holds it around the copy
        nexa_parse_miner_notify(miner, shared);
      },
      NexaNotify);
}

}  // namespace nexa
