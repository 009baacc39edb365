/*
 * Turns one request line into an authorized miner or a refusal. Handle_authorize runs the steps in
 * order: SplitDots and validateUsername vet the worker name before it becomes part of a log path,
 * and extractAndConvertDiff reads an optional difficulty from the password. The miner's names and
 * difficulty stay as they were until the name checks and the optional account check have passed.
 * The reply goes out before the status changes and the log is opened, and the two log entries are
 * written after TxLock is released.
 */
#include "internal/stratum/authorize.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/account_check.h"
#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/errors.h"
#include "internal/stratum/messages.h"
#include "internal/stratum/send.h"
#include "internal/utility/log_file_writer.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"

namespace stratum {

namespace {

// Upper bound of a repetition count in the name pattern.
constexpr int kMaxRepeat = 1000;

// The rotation of every per-miner log: 1 MB files, 3 backups, 31 days,
// compressed.
utility::LogRotateConfig MinerLogRotation() {
  utility::LogRotateConfig c;
  c.MaxSize = 1;
  c.MaxBackups = 3;
  c.MaxAge = 31;
  c.Compress = true;
  return c;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and a string without a dot gives itself. The
// views point into s, so its storage must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Replaces the miner's per-miner log by a new one for its current names.
// The file is opened on the writer's thread, which reports a failure to
// the server log.
void OpenMinerLog(coin::MinerObj& miner) EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock) {
  // A repeated authorization finds the earlier writer here and closes it before the reference is
  // replaced.
  if (miner.LogR) miner.LogR->Close();
  auto f = coin::MinerLogs().Open(
      MinerLogPath(miner.Name, miner.User, miner.Miner, miner.MinerIndex), MinerLogRotation());
  miner.LogR = f;
  miner.Zlog = std::make_shared<coin::MinerLog>(std::move(f));
  miner.ZlogInit = true;
}

}  // namespace

std::string MinerLogPath(std::string_view coin, std::string_view user, std::string_view miner,
                         long long index) {
  std::string p = "./logs/";
  p.append(coin).append("/").append(user).append("_").append(miner).append("_");
  p += std::to_string(index);
  p += ".log";
  return p;
}

bool validateUsername(std::string_view name, int min, int max) {
  // Negative bounds must be refused before the casts below, where -1 would turn into a huge size.
  if (min < 0 || max < min || max > kMaxRepeat) return false;
  if (name.size() < static_cast<size_t>(min) || name.size() > static_cast<size_t>(max)) return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

std::pair<double, bool> extractAndConvertDiff(std::string_view text) {
  size_t at = text.find("d=");
  if (at == std::string_view::npos) return {0, false};
  std::string_view num = text.substr(at + 2);
  // The sign is taken off by hand because from_chars does not accept a leading plus. For "d=-8" it
  // parses "8" and the result is negated at the end.
  bool neg = false;
  if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
    neg = num.front() == '-';
    num.remove_prefix(1);
    // A second sign is not a number.
    if (!num.empty() && (num.front() == '+' || num.front() == '-')) return {0, false};
  }
  if (num.empty()) return {0, false};
  double v = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  // Trailing text fails the match: "512,x=1" stops at the comma, short of the end.
  if (res.ec != std::errc() || res.ptr != num.data() + num.size()) return {0, false};
  // from_chars also reads "inf" and "nan", which are no usable difficulty.
  if (!std::isfinite(v)) return {0, false};
  return {neg ? -v : v, true};
}

bool Handle_authorize(coin::MinerObj& miner, double id, std::string_view line) {
  coin::ServerContext* server = miner.Server;
  utility::Logger* logg = server ? server->Logg.get() : nullptr;
  auto error = [&](std::initializer_list<utility::LogField> f) {
    if (logg) logg->Error("[server]", f);
  };

  utility::MutexLock lk(&miner.TxLock);
  Authorize_msg req;
  std::string err;
  if (!Unmarshal(line, req, &err)) error({{"Unmarshal", err}});

  const std::string worker = req.Params.empty() ? std::string() : req.Params[0];
  // A missing password reads as an empty one: it only carries an option.
  const std::string password = req.Params.size() > 1 ? req.Params[1] : std::string();
  if (worker.empty()) {
    error({{"Handle_authorize err", worker}});
    return false;
  }
  // At least one dot guarantees two parts, so parts[1] below exists. Further parts are ignored:
  // "user1.rig1.x" gives user1 and rig1.
  if (worker.find('.') == std::string::npos) {
    error({{"user format err", worker}});
    return false;
  }
  std::vector<std::string_view> parts = SplitDots(worker);
  const std::string user(parts[0]);
  const std::string name(parts[1]);
  if (user.empty() || name.empty()) {
    error({{"user", user}, {"miner", name}});
    return false;
  }
  if (!validateUsername(user, 3, 15) || !validateUsername(name, 1, 15)) {
    // Released early so that the logging and the error reply run without TxLock.
    lk.Unlock();
    error({{"invalid user", user}});
    Handle_exception(miner, id, ErrInvalidUsername);
    return false;
  }
  if (logg) logg->Warn("[server]", {{"user", user}, {"miner", name}});

  // A non-null cfg implies a non-null server, which the difficulty step below relies on when it
  // reads MinerType.
  const coin::ServerConfig* cfg = server && server->Config ? server->Config.get() : nullptr;
  if (cfg && cfg->Host.Auth) {
    db::AccountCheckConfig svc;
    svc.BaseUrl = cfg->Host.AuthUrl;
    svc.CaFile = cfg->Host.AuthCa;
    if (!db::CheckUserIsPermitted(svc, user)) {
      lk.Unlock();
      error({{"not found user", user}});
      Handle_exception(miner, id, ErrInvalidUsername);
      return false;
    }
  }

  if (cfg && server->MinerType != "alph") {
    auto [d, found] = extractAndConvertDiff(password);
    // A value outside DiffMin to DiffMax is ignored, not clamped, and the miner keeps its current
    // difficulty.
    if (found && d >= cfg->Diff.DiffMin && d <= cfg->Diff.DiffMax) miner.Diff.Difficulty = d;
  }

  miner.User = user;
  miner.Miner = name;
  miner.Authorized = true;

  Authorize_reply reply;
  reply.ID = id;
  std::string out;
  if (!Marshal(reply, out, &err)) {
    error({{"Marshal", err}});
    return false;
  }
  out.push_back('\n');
  (void)SendLine(miner, out);  // a failed write closes the connection
  miner.Status = "authorized";
  OpenMinerLog(miner);
  // This copy keeps the log object alive for the writes after the unlock, when miner.Zlog may no
  // longer be read under the lock.
  std::shared_ptr<coin::MinerLog> zlog = miner.Zlog;
  lk.Unlock();

  zlog->Info(line);
  zlog->Info(out);
  return true;
}

}  // namespace stratum
