/*
 * Encodes message records as JSON lines and writes them to a miner's connection. The message
 * helpers take TxLock, fill a record, let Marshal encode it, add the newline and pass the line
 * through SendLine to Conn_tx, which closes the connection on a failed write. TxLock stays held
 * until the helper returns, so a line and its per-miner log entry are not interleaved with those
 * of another helper.
 */
#include "internal/stratum/send.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/errors.h"
#include "internal/stratum/messages.h"
#include "internal/utility/decimal.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/tcp_conn.h"

namespace stratum {

namespace {

// Null when the miner has no server or the server has no logger, so callers test the result before
// logging.
utility::Logger* ServerLog(const coin::MinerObj& miner) {
  return miner.Server ? miner.Server->Logg.get() : nullptr;
}

void LogError(const coin::MinerObj& miner, std::string_view key, std::string_view value) {
  if (utility::Logger* l = ServerLog(miner)) l->Error("[server]", {{key, value}});
}

// The per-miner line for a sent message.
void MinerLine(coin::MinerObj& miner, std::string_view line) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
}

// The send sequence shared by the difficulty and extranonce replies: the
// record is built under TxLock and the per-miner line follows the write
// whatever its outcome.
template <typename R>
void SendUnderLock(coin::MinerObj& miner, const R& rec) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  std::string line, err;
  if (!Marshal(rec, line, &err)) {
    LogError(miner, "Marshal", err);
    return;
  }
  // The newline ends the message on the wire; the per-miner log gets the line with it included.
  line.push_back('\n');
  (void)SendLine(miner, line);  // a failed write closes the connection
  MinerLine(miner, line);
}

}  // namespace

bool Conn_tx(utility::TcpConn* conn, std::string_view data, std::string* err) {
  if (conn == nullptr) {
    if (err) *err = "no connection";
    return false;
  }
  // The error goes to a local first because err may be null while WriteAll is still given a place
  // to write to.
  std::string werr;
  if (!conn->WriteAll(data, &werr)) {
    // A partial line may have gone out: the stream is unusable now.
    conn->Close();
    if (err) *err = std::move(werr);
    return false;
  }
  return true;
}

bool SendLine(coin::MinerObj& miner, std::string_view line, std::string* err) {
  return Conn_tx(miner.Conn.get(), line, err);
}

std::string_view SendCloseText(const utility::TcpConn& conn) {
  using C = utility::TcpConn::SendClose;
  // kNone leaves the switch and reaches the empty result, which tells the caller that the send
  // side did not close the connection.
  switch (conn.send_close()) {
    case C::kMinerBound:
      return "send buffer full, connection closed";
    case C::kProcessBound:
      return "server send buffers full, connection closed";
    case C::kTimedOut:
      return "send timed out, connection closed";
    case C::kNoMemory:
      return "no memory for the send buffer, connection closed";
    case C::kNone:
      break;
  }
  return {};
}

// Unlike SendUnderLock, this writes the per-miner line only after a successful write, and it logs
// both encoding and write failures at debug level.
void Handle_exception(coin::MinerObj& miner, double id, int64_t code) {
  utility::MutexLock lk(&miner.TxLock);
  std::string line, err;
  if (!Marshal(MakeExceptionReply(id, code), line, &err)) {
    if (utility::Logger* l = ServerLog(miner)) {
      l->Debug("[server]", {{"fail to handle_exception", err}});
    }
    return;
  }
  line.push_back('\n');
  if (!SendLine(miner, line, &err)) {
    if (utility::Logger* l = ServerLog(miner)) {
      l->Debug("[server]", {{"fail to handle_exception", err}});
    }
    return;
  }
  MinerLine(miner, line);
}

void Set_difficulty(coin::MinerObj& miner) {
  utility::MutexLock lk(&miner.TxLock);
  Difficulty_msg m;
  m.Params[0] = miner.Diff.Difficulty;
  // Printed before encoding and sending, so the console line appears even when the miner never
  // gets the message.
  utility::StdoutLine("矿机难度： " + DefaultText(miner.Diff.Difficulty));
  SendUnderLock(miner, m);
}

void Set_difficulty_nexa(coin::MinerObj& miner) {
  utility::MutexLock lk(&miner.TxLock);
  DifficultyNexaGpu_msg m;
  m.Params[0] = miner.Diff.Difficulty;
  SendUnderLock(miner, m);
}

void Handle_extranonce(coin::MinerObj& miner, double id) {
  utility::MutexLock lk(&miner.TxLock);
  ExtranonceSubscribeGpu_reply r;
  r.ID = id;
  SendUnderLock(miner, r);
}

bool Send_reconnect_msg(coin::MinerObj& miner) {
  std::string line, err;
  utility::MutexLock lk(&miner.TxLock);
  bool ok = Marshal(Reconnect_msg{}, line, &err);
  if (ok) {
    line.push_back('\n');
    ok = SendLine(miner, line, &err);
  }
  // err holds the encoding error or the write error, whichever step failed, since a failed Marshal
  // skips the write. User and Miner are read here with TxLock still held.
  if (!ok) {
    if (utility::Logger* l = ServerLog(miner)) {
      l->Error("[server]", {{"failed to Send_reconnect_msg", err},
                            {"user", miner.User},
                            {"miner", miner.Miner}});
    }
  }
  return ok;
}

}  // namespace stratum
