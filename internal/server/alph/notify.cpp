/*
 * Carries a job from the bus to the notify line of each miner. HandleJobMsg decodes the text,
 * stores the job in the server state under SLock and has FanOutJob copy it into the miners and run
 * AlphNotify, which picks the share target, builds the line and records the job. The caches in
 * NotifyLine and ShareTargetOf let miners with the same job and difficulty share that work. TxLock
 * guards the miner's state and must be free when AlphNotify or SetDifficulty starts.
 */
#include "internal/server/alph/notify.h"

#include <memory>
#include <string>

#include "internal/server/alph/alph.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/coin/last_parts.h"
#include "internal/server/coin/miner_log.h"
#include "internal/stratum/notify_finish.h"
#include "internal/stratum/send.h"
#include "internal/utility/json.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/target.h"

namespace alph {

bool EncodeLine(const Notify_msg_alph& m, std::string& out) {
  out.clear();
  if (m.Params == nullptr) return false;
  // The two long texts dominate the size; the extra 256 bytes are for keys, numbers and the short
  // texts.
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

namespace {

// A job's notify line around the share target, which alone differs between
// miners: line = head + target + tail. Encoded once per job.
struct LineParts {
  msg::SharedText job_id, header, txs;  // the job's texts: held so their identity stays theirs
  uint32_t height = 0, from_group = 0, to_group = 0;
  bool encoded = false;
  std::string head, tail;
};

LineParts BuildParts(const msg::AlphStratumJob& job) {
  LineParts p;
  p.job_id = job.JobId;
  p.header = job.HeaderBlob;
  p.txs = job.TxsBlob;
  p.height = job.Height;
  p.from_group = job.FromGroup;
  p.to_group = job.ToGroup;
  // The empty share target leaves an empty "targetBlob" string in the line, the gap where
  // NotifyLine puts each miner's digits.
  msg::AlphStratumJob params = NotifyParams(job, "");
  std::string line;
  if (!EncodeLine(Notify_msg_alph{.Params = &params}, line)) return p;
  // The last one: the job's own texts come before it and are escaped.
  static constexpr std::string_view kTarget = "\"targetBlob\":\"";
  // A header that itself holds the text of this key cannot match, because its quotes are written
  // with a backslash before them. Searching from the end also finds the real key without scanning
  // the long texts.
  size_t at = line.rfind(kTarget);
  if (at == std::string::npos) return p;
  at += kTarget.size();
  p.head = line.substr(0, at);
  p.tail = line.substr(at);
  p.encoded = true;
  return p;
}

struct ShareTarget {
  double difficulty = 0;
  utility::Checked<std::string> target;
};

}  // namespace

bool NotifyLine(const msg::AlphStratumJob& job, std::string_view share_target, std::string& out) {
  static auto* cache = new coin::LastParts<LineParts>();  // never destroyed: tasks outlive exit
  std::shared_ptr<const LineParts> p = cache->Get(
      [&](const LineParts& c) {
        // Texts are compared by identity, not content, so a hit needs no scan of a long TxsBlob. A
        // job with equal content held in other texts is merely encoded again.
        return c.job_id.id() == job.JobId.id() && c.header.id() == job.HeaderBlob.id() &&
               c.txs.id() == job.TxsBlob.id() && c.height == job.Height &&
               c.from_group == job.FromGroup && c.to_group == job.ToGroup;
      },
      [&] { return BuildParts(job); });
  out.clear();
  if (!p->encoded) return false;
  out.reserve(p->head.size() + share_target.size() + p->tail.size());
  // The share target goes in without escaping, so it must be plain hex digits.
  out.append(p->head).append(share_target).append(p->tail);
  return true;
}

std::shared_ptr<const utility::Checked<std::string>> ShareTargetOf(double difficulty) {
  static auto* cache = new coin::LastParts<ShareTarget>();  // never destroyed: tasks outlive exit
  // Compared bit for bit: NaN never matches and is worked out each time.
  std::shared_ptr<const ShareTarget> t =
      cache->Get([&](const ShareTarget& c) { return c.difficulty == difficulty; },
                 [&] { return ShareTarget{difficulty, utility::AlphDiffToTarget2(difficulty)}; });
  // The caller's pointer stays valid after the cache has moved on to another difficulty.
  return {t, &t->target};  // shares t's ownership
}

void alph_parse_miner_notify(coin::MinerObj& miner,
                             const std::shared_ptr<const msg::AlphStratumJob>& job) {
  // The job is passed twice: as the values to copy into the miner's state, and as the shared
  // object that its job records hold.
  miner.JobState.TakeNewest(*job, job);
}

void AlphNotify(coin::MinerObj& miner) {
  utility::MutexLock lk(&miner.TxLock);
  // Tested before the pending difficulty is taken, so a miner that gets no line keeps its pending
  // value for a later notify.
  if (miner.Status != "authorized" && miner.Status != "online") return;
  if (coin::TakePendingDifficulty(miner)) {
    // The difficulty line takes the lock itself.
    const double difficulty = miner.Diff.Difficulty;
    // Holding TxLock across Set_difficulty would deadlock. Another task can change the miner while
    // it is free, so the job and the difficulty for the line are read below, after the lock is
    // back.
    lk.Unlock();
    stratum::Set_difficulty(miner);
    logg->Info("[gbt]", {{"update Diff", difficulty}});
    lk.Lock();
  }

  const auto target = ShareTargetOf(miner.Diff.Difficulty);
  if (!target->ok()) logg->Error("[server]", {{"AlphDiffToTarget2", target->error}});
  const msg::AlphStratumJob& mine = miner.JobState.AlphJob();
  std::string line;
  const bool encoded = NotifyLine(mine, target->value, line);

  miner.JobState.CurHeight = mine.Height;
  // A job sent again keeps the record of its first notify.
  std::string job_id = mine.JobId.str();
  (void)miner.Jobs.StoreIfAbsent(
      job_id, miner.JobState.Notified<msg::AlphStratumJob>(miner.Diff.Difficulty));
  // Moved only now, since the store above still needs the text as its key.
  miner.JobState.Job.Job_id = std::move(job_id);
  stratum::FinishNotify(miner, *logg, encoded, line);
}

void Notify(coin::MinerObj& miner) { AlphNotify(miner); }

// Sends the extranonce line, then the difficulty line. A failed first send is printed and the
// second is still attempted.
void SetDifficulty(coin::MinerObj& miner) {
  std::string line = stratum::AlphSetExtranonce();
  {
    // This scope ends before Set_difficulty, which takes TxLock itself.
    utility::MutexLock lk(&miner.TxLock);
    std::string err;
    if (!stratum::SendLine(miner, line, &err)) {
      utility::StdoutLine("alph.set_extranonce发送消息失败: " + err);
    }
  }
  stratum::Set_difficulty(miner);
}

void HandleJobMsg(coin::ServerContext& server, std::string_view text, coin::FanOutList& miners) {
  logg->Warn("[server]", {{"receive", "job"}});
  msg::AlphStratumJob job;
  std::string err;
  // Decoding fills a local job, so a bad message leaves the server's and the miners' jobs as they
  // were.
  if (!msg::DecodeAlphStratumJob(text, job, &err)) {
    logg->Error("[server]", {{"Unmarshal", err}});
    return;
  }
  // One copy for every miner's job records.
  auto shared = std::make_shared<const msg::AlphStratumJob>(job);
  {
    // The shared copy had to be made before job is moved from here. Both members change under one
    // hold of SLock, so a reader holding it cannot pair one job's values with another job's shared
    // copy.
    utility::MutexLock lk(&server.SLock);
    server.JobState.AlphJob = std::move(job);
    server.JobState.AlphShared = shared;
  }
  // The job intake is the only writer of the newest job: read it unlocked.
  const msg::AlphStratumJob& cur = UNGUARDED_READ(server.JobState.AlphJob);
  if (logg->Enabled(utility::LogLevel::Debug)) {
    logg->Debug("[gbt]", {{"Target", cur.TargetBlob.view()}});
    logg->Debug("[gbt]", {{"Height", cur.Height},
                          {"Target", cur.TargetBlob.view()},
                          {"Header", cur.HeaderBlob.view()}});
  }
  server.NetHight.store(cur.Height);
  {
    utility::MutexLock lk(&server.SLock);
    server.JobState.NetTarget = cur.TargetBlob.str();
  }
  // The first callback copies the job into a miner under TxLock; AlphNotify is called without it.
  coin::FanOutJob(
      server, miners, *logg, [&shared](coin::MinerObj& miner) {
        miner.TxLock.AssertHeld();  // FanOutJob holds it around the copy
        alph_parse_miner_notify(miner, shared);
      },
      AlphNotify);
}

}  // namespace alph
