#include "internal/server/connection.h"

#include <cstdint>
#include <string>

#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/accounting.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/difficulty_adjust.h"
#include "internal/server/line_reader.h"
#include "internal/server/linger.h"
#include "internal/server/request.h"
#include "internal/server/task.h"
#include "internal/stratum/authorize.h"
#include "internal/stratum/errors.h"
#include "internal/stratum/job_list.h"
#include "internal/stratum/mhs.h"
#include "internal/stratum/send.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"

namespace server {

namespace {

// The connection task is the only one that replaces the per-miner log and
// the names, so it reads them without TxLock.
void MinerLine(coin::MinerObj& miner, std::string_view text) NO_THREAD_SAFETY_ANALYSIS {
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(text);
}

std::string WhoSuffix(const coin::MinerObj& miner) NO_THREAD_SAFETY_ANALYSIS {
  return miner.User + "." + miner.Miner;
}

void handle_submit(coin::MinerObj& miner, const Request& req) {
  // Once the stop has begun no share is answered: its row could miss the
  // final flush.
  coin::ShareGate& gate = miner.Server->Shares;
  if (!gate.Enter()) return;
  struct Leave {
    coin::ShareGate& g;
    ~Leave() { g.Leave(); }
  } leave{gate};
  // Status changes only in this task.
  const std::string before = UNGUARDED_READ(miner.Status);
  const stratum::AlphSubmitParams& p = req.submit.Params;
  coin::SubmitResult res =
      miner.Server->CoinCtx.HandleMinerSubmit(miner, req.id, p.Worker, p.JobID, req.extranonce2,
                                              req.ntime, p.Nonce);
  AccountHandledShare(miner, before, res.Accepted, res.Candidate, res.Handled);
}

// The end of the disconnect, after the linger of a miner that was "online".
void remove_miner(coin::MinerObj& miner, bool had_writer) {
  coin::ServerContext& server = *miner.Server;
  // Only this miner's own entry: two records sharing an id must not
  // remove each other.
  if (auto cur = server.Miners.Load(miner.MinerId); cur && cur->get() == &miner) {
    server.Miners.Delete(miner.MinerId);
  }
  if (auto logg = server.Logg) {
    logg->Error("[server]",
                {{"miner disconnected", miner.MinerId},
                 {"user ", UNGUARDED_READ(miner.User)},
                 {"miner ", UNGUARDED_READ(miner.Miner)}});
  }
  if (had_writer) {
    utility::MutexLock lk(&miner.TxLock);
    miner.LogR->Close();
  }
}

void disconnect(const std::shared_ptr<coin::MinerObj>& m) {
  coin::MinerObj& miner = *m;
  std::string previous;
  {
    utility::MutexLock lk(&miner.TxLock);
    previous = miner.Status;
    miner.Status = "offline";
  }
  stratum::UpdateMhsStatus(miner);
  // The descriptor goes now; a lingering record keeps no part of the
  // connection but the closed object.
  if (miner.Conn) miner.Conn->Release();
  {
    // The statistics task reads these under TxLock.
    utility::MutexLock lk(&miner.TxLock);
    if (miner.Accepts > 0) miner.OfflineTime = miner.LastSubmitime;
  }
  // This task alone replaces the per-miner log.
  const bool had_writer = UNGUARDED_READ(miner.ZlogInit) && UNGUARDED_READ(miner.LogR) != nullptr;
  // A close of the send side (its bounds, its time limit) is told here, in
  // the miner's own task: the drainer that may close it takes no TxLock.
  if (miner.Conn) {
    if (std::string_view why = stratum::SendCloseText(*miner.Conn); !why.empty())
      MinerLine(miner, std::string(why) + " " + WhoSuffix(miner));
  }
  MinerLine(miner, "miner disconnect prepare  " + WhoSuffix(miner));
  stratum::StaleAllJobs(miner);

  if (previous == "online") {
    Linger(m, [had_writer](coin::MinerObj& lingered) { remove_miner(lingered, had_writer); });
  } else {
    remove_miner(miner, had_writer);
  }
}

}  // namespace

void handle_line(coin::MinerObj& miner, std::string_view line) {
  coin::ServerContext& server = *miner.Server;
  const coin::CoinObj& row = server.CoinCtx;
  // Status changes only in this task.
  const std::string& status = UNGUARDED_READ(miner.Status);
  if (status == "authorized" || status == "online") MinerLine(miner, line);

  // "nexa" rigs also send the standard list form, with extranonce2 and time.
  Request req = ParseLine(line, row.Coin == "nexa" ? SubmitForm::kObjectOrList : SubmitForm::kObject);
  switch (req.kind) {
    case RequestKind::kIgnored:
      break;
    case RequestKind::kUndecodable:
      MinerLine(miner, "failed to mining.submit Unmarshal " + req.error + " " + WhoSuffix(miner));
      stratum::Handle_exception(miner, 0, stratum::ErrIllegalParams);
      break;
    case RequestKind::kBadRequest:
      stratum::Handle_exception(miner, req.id, stratum::ErrIllegalParams);
      break;
    case RequestKind::kSubscribe: {
      std::string extranonce1;
      {
        utility::MutexLock lk(&miner.TxLock);
        extranonce1 = miner.JobState.Job.Extranonce1;
      }
      row.HandleMinerSubscribe(miner, req.id, extranonce1, line);
      break;
    }
    case RequestKind::kAuthorize:
      if (stratum::Handle_authorize(miner, req.id, line)) {
        row.SetDifficulty(miner);
        row.Notify(miner);
      }
      break;
    case RequestKind::kSubmit:
      handle_submit(miner, req);
      break;
    case RequestKind::kSubmitUndecodable:
      MinerLine(miner, "failed to mining.submit Unmarshal " + req.error + " " + WhoSuffix(miner));
      break;
    case RequestKind::kExtranonceSubscribe:
      stratum::Handle_extranonce(miner, req.id);
      break;
    case RequestKind::kSubmitHashrate:
      stratum::Handle_submitHashrate(miner, req.hashrate);
      break;
    case RequestKind::kPong:
      Miner_difficulty_adjust(miner);
      break;
  }
}

namespace {

bool move_on(const std::shared_ptr<coin::MinerObj>& m, std::shared_ptr<utility::Logger> logg);

// The line loop of a connection task. With may_move, the loop goes on on a
// fresh thread once a line has left the miner "authorized" and the reader
// holds nothing more, and this one returns without the disconnect.
void run_lines(const std::shared_ptr<coin::MinerObj>& m, std::shared_ptr<utility::Logger> logg,
               bool may_move) {
  coin::MinerObj& miner = *m;
  LineReader reader(*miner.Conn);
  std::string raw, err;
  for (;;) {
    LineReader::Status st = reader.ReadLine(raw, &err);
    if (st != LineReader::Status::kLine) {
      if (logg) logg->Error("[server]", {{"ReadString", err}});
      break;
    }
    if (raw.size() >= kMaxLineBytes) {
      if (logg) logg->Error("[server]", {{"ReadString too long", static_cast<int64_t>(raw.size())}});
      break;
    }
    miner.Keepalive.RecvedLiveAck.store(true);
    handle_line(miner, TrimLine(raw));
    // Status changes only in this task.
    if (may_move && UNGUARDED_READ(miner.Status) == "authorized" && !reader.Holds()) {
      may_move = false;  // tried once
      if (move_on(m, logg)) return;
    }
  }
  disconnect(m);
}

// Goes on with the loop on a new thread; false when none could be made,
// and the loop stays where it is (a miner served as before, so nothing is
// logged).
bool move_on(const std::shared_ptr<coin::MinerObj>& m, std::shared_ptr<utility::Logger> logg) {
  auto go = [m, logg]() mutable { run_lines(m, std::move(logg), false); };
  std::string err;
  return StartTask(kConnectionStack, std::move(go), &err);
}

}  // namespace

bool StartMinerConnection(std::shared_ptr<coin::MinerObj> miner, std::string* err) {
  return StartTask(
      kConnectionStack,
      [miner] {
        // Kept for the whole task: Stop releases the context's logger reference.
        std::shared_ptr<utility::Logger> logg = miner->Server->Logg;
        run_lines(miner, std::move(logg), true);
      },
      err);
}

void handle_miner_connection(std::shared_ptr<coin::MinerObj> m) {
  // Kept for the whole task: Stop releases the context's logger reference.
  std::shared_ptr<utility::Logger> logg = m->Server->Logg;
  run_lines(m, std::move(logg), false);
}

}  // namespace server
