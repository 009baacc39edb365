#include "internal/stratum/send.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/errors.h"
#include "internal/stratum/messages.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/tcp_conn.h"

namespace stratum {

namespace {

utility::Logger* ServerLog(const coin::MinerObj& miner) {
  return miner.Server ? miner.Server->Logg.get() : nullptr;
}

void LogError(const coin::MinerObj& miner, std::string_view key, std::string_view value) {
  if (utility::Logger* l = ServerLog(miner)) l->Error("[server]", {{key, value}});
}

// The per-miner line for a sent message; the caller holds TxLock.
void MinerLine(coin::MinerObj& miner, std::string_view line) {
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
}

// The send sequence shared by the difficulty and extranonce replies: the
// record is built under TxLock and the per-miner line follows the write
// whatever its outcome.
template <typename R>
void SendUnderLock(coin::MinerObj& miner, const R& rec) {
  std::string line, err;
  if (!Marshal(rec, line, &err)) {
    LogError(miner, "Marshal", err);
    return;
  }
  line.push_back('\n');
  Conn_tx(miner.Conn.get(), line);
  MinerLine(miner, line);
}

}  // namespace

bool Conn_tx(utility::TcpConn* conn, std::string_view data, std::string* err) {
  if (conn == nullptr) {
    if (err) *err = "no connection";
    return false;
  }
  std::string werr;
  if (!conn->WriteAll(data, &werr)) {
    // A partial line may have gone out: the stream is unusable now.
    conn->Close();
    if (err) *err = std::move(werr);
    return false;
  }
  return true;
}

void Handle_exception(coin::MinerObj& miner, double id, int64_t code) {
  std::lock_guard<std::mutex> lk(miner.TxLock);
  std::string line, err;
  if (!Marshal(MakeExceptionReply(id, code), line, &err)) {
    if (utility::Logger* l = ServerLog(miner)) {
      l->Debug("[server]", {{"fail to handle_exception", err}});
    }
    return;
  }
  line.push_back('\n');
  if (!Conn_tx(miner.Conn.get(), line, &err)) {
    if (utility::Logger* l = ServerLog(miner)) {
      l->Debug("[server]", {{"fail to handle_exception", err}});
    }
    return;
  }
  MinerLine(miner, line);
}

void Set_difficulty(coin::MinerObj& miner) {
  std::lock_guard<std::mutex> lk(miner.TxLock);
  Difficulty_msg m;
  m.Params[0] = miner.Difficulty;
  utility::StdoutLine("矿机难度： " + DefaultText(miner.Difficulty));
  SendUnderLock(miner, m);
}

void Set_difficulty_nexa(coin::MinerObj& miner) {
  std::lock_guard<std::mutex> lk(miner.TxLock);
  DifficultyNexaGpu_msg m;
  m.Params[0] = miner.Difficulty;
  SendUnderLock(miner, m);
}

void Handle_extranonce(coin::MinerObj& miner, double id) {
  std::lock_guard<std::mutex> lk(miner.TxLock);
  ExtranonceSubscribeGpu_reply r;
  r.ID = id;
  SendUnderLock(miner, r);
}

bool Send_reconnect_msg(coin::MinerObj& miner) {
  std::string line, err;
  std::lock_guard<std::mutex> lk(miner.TxLock);
  bool ok = Marshal(Reconnect_msg{}, line, &err);
  if (ok) {
    line.push_back('\n');
    ok = Conn_tx(miner.Conn.get(), line, &err);
  }
  if (!ok) {
    if (utility::Logger* l = ServerLog(miner)) {
      l->Error("[server]", {{"failed to Send_reconnect_msg", err},
                            {"user", miner.User},
                            {"miner", miner.Miner}});
    }
  }
  return ok;
}

std::string DefaultText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

}  // namespace stratum
