/*
 * Pings a database handle and, when it gives no answer, closes it and puts a newly opened one in
 * its shared slot. Both public checks go through CheckAlive, which picks the lock, slot and
 * connection text by handle kind. A new handle must pass the same ping loop before the check
 * reports success.
 */
#include "internal/db/liveness.h"

#include <chrono>
#include <thread>

namespace db {

namespace {

constexpr auto kPingPause = std::chrono::milliseconds(200);
constexpr int kPingTries = 3;

int CheckAlive(DbContext& ctx, DbHandle which, std::string* why) {
  utility::MutexLock lk(&ctx.DbHandleLock[which]);
  std::shared_ptr<PoolDb>& slot = which == kPoolDb ? ctx.Db_obj : ctx.Shares_obj;
  const std::string& connstr = which == kPoolDb ? ctx.dbconnstr : ctx.sharesdbconnstr;

  if (slot && slot->PingPoolDb(ctx) == 0) return 0;
  std::shared_ptr<utility::Logger> logg = slot ? slot->Logg : ctx.Logg;
  if (slot) slot->ClosePoolDb();

  auto [fresh, err] = OpenPoolDb("mysql", connstr);
  if (err) {
    if (logg) logg->Info("[db]", {{"reconnect db err", err.text()}});
    if (why) *why = err.text();
    return -1;
  }
  // The logger is set before the handle is published to other tasks.
  fresh->Logg = logg;
  // The slot takes the new handle before its ping, so after a failed ping it holds a closed
  // object, not null, and the next check reopens again.
  slot = fresh;
  Error ping_err;
  if (fresh->PingPoolDb(ctx, &ping_err) != 0) {
    // The ping's own error is the only place the server's reason shows
    // (a refused login looks like an outage otherwise).
    if (logg) logg->Error("[db]", {{"reconnect ping db", "failed"}, {"err", ping_err.text()}});
    if (why) *why = ping_err.text();
    fresh->ClosePoolDb();
    return -1;
  }
  if (logg) logg->Info("[db]", {{"reconnect db sucess", RedactConnText(connstr)}});
  return 0;
}

}  // namespace

// Pauses after the last failure too, so three failures take at least 600 ms. Once DbExit is set,
// the first failed ping ends the loop.
int PoolDb::PingPoolDb(const DbContext& ctx, Error* last) {
  for (int i = 0; i < kPingTries; ++i) {
    Error err = Ping();
    if (!err) return 0;
    if (last) *last = err;
    if (ctx.DbExit.load()) return -1;
    std::this_thread::sleep_for(kPingPause);
  }
  return -1;
}

int CheckPoolDbAlive(DbContext& ctx, std::string* why) { return CheckAlive(ctx, kPoolDb, why); }
int CheckSharesDbAlive(DbContext& ctx, std::string* why) {
  return CheckAlive(ctx, kSharesDb, why);
}

// Looks for the last '@' before the last '/', so a password may itself hold '@':
// "u:p@q@tcp(h:1)/d" becomes "u@tcp(h:1)/d".
std::string RedactConnText(std::string_view conn) {
  size_t slash = conn.rfind('/');
  size_t at = conn.substr(0, slash == std::string_view::npos ? conn.size() : slash).rfind('@');
  if (at == std::string_view::npos) return std::string(conn);
  size_t colon = conn.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(conn);
  return std::string(conn.substr(0, colon)) + std::string(conn.substr(at));
}

}  // namespace db
