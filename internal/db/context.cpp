/*
 * Builds and takes down the DbContext that the writers share. InitDb makes the queues, reads the
 * configuration, opens the recovery file and both databases, reads the rotation marks and only
 * then starts the writers. For the server module the marks come from the last row of each live
 * table, so rotation carries on from stored data after a restart. StopDb goes the other way and
 * stops the block-detail backlog while the databases are still open. Each database handle is a
 * shared pointer, set and copied under its own lock.
 */
#include "internal/db/context.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "internal/db/datetime.h"
#include "internal/db/liveness.h"
#include "internal/db/schema.h"
#include "internal/db/writers.h"
#include "internal/utility/proclog.h"

namespace db {

namespace {

// How long StopDb waits for a block-detail insert in progress; longer than
// a statement's read time limit.
constexpr auto kStopGrace = std::chrono::seconds(15);

}  // namespace

// Falls back to "." when the path cannot be read, so the caller still gets a usable, though
// relative, folder.
std::string WorkingFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Hands out a copy made under the lock, so the caller's handle object stays alive even if another
// one is put in its place meanwhile. The result can be null and has to be tested.
std::shared_ptr<PoolDb> DbContext::PoolHandle() {
  utility::MutexLock lk(&DbHandleLock[kPoolDb]);
  return Db_obj;
}

std::shared_ptr<PoolDb> DbContext::SharesHandle() {
  utility::MutexLock lk(&DbHandleLock[kSharesDb]);
  return Shares_obj;
}

std::shared_ptr<PoolDb> DbContext::HandleForTable(std::string_view tableName) {
  return InSharesDb(tableName) ? SharesHandle() : PoolHandle();
}

// Tries both databases even if the first fails, so that each failure is printed. The status is -1
// if either failed, and the error returned is that of the later failure.
std::pair<int, Error> createdb(DbContext& ctx) {
  int status = 0;
  Error last;
  auto open = [&](const DbConfigInfo& info, std::string& connstr, DbHandle which) {
    connstr = ConnText(info);
    auto [h, err] = OpenPoolDb("mysql", connstr);
    if (err) {
      utility::ProcessLine("[db],open db err: " + err.text());
      status = -1;
      last = err;
    }
    utility::MutexLock lk(&ctx.DbHandleLock[which]);
    (which == kPoolDb ? ctx.Db_obj : ctx.Shares_obj) = h;
  };
  open(ctx.DbCfg.Db, ctx.dbconnstr, kPoolDb);
  open(ctx.DbCfg.Shares, ctx.sharesdbconnstr, kSharesDb);
  utility::ProcessLine("open db!");
  return {status, last};
}

// Gives the date of the row with the highest id, as the mark for the day rotation. When the table
// is missing, the query fails or the date cannot be read, it returns the present time, so records
// of today do not rename anything.
utility::ZonedTime GetLastTimeFromTable(DbContext& ctx, std::string_view tableName) {
  if (!CheckTableIsExist(ctx, tableName)) return utility::ZonedTime::Now();
  // The name passed the existence test, so it is a plain identifier.
  std::string query =
      "SELECT DATE_FORMAT(date, '%Y-%m-%d %H:%i:%S') AS last_time FROM " + std::string(tableName) +
      " ORDER BY id DESC LIMIT 1";
  std::shared_ptr<PoolDb> h = ctx.HandleForTable(tableName);
  Row row;
  Error err = h ? h->QueryRow(query, {}, &row) : Error(kErrClosed);
  // A NULL date comes back as an empty optional; it is turned into an error here so that *row[0]
  // below is never read without a value.
  if (!err && (row.empty() || !row[0]))
    err = Error("sql: Scan error on column index 0, name \"last_time\": converting NULL to string "
                "is unsupported");
  if (err) {
    if (ctx.Logg) ctx.Logg->Warn("[db]", {{"get failed:", tableName}, {"err", err.text()}});
    return utility::ZonedTime::Now();
  }
  utility::ZonedTime t;
  std::string perr;
  if (!ParseLocalDateText(*row[0], &t, &perr)) {
    if (ctx.Logg) ctx.Logg->Warn("[db]", {{"parse datetime error", perr}});
    return utility::ZonedTime::Now();
  }
  return t;
}

// Gives the height of the row with the highest id, or -1 on any failure. DetailRotates treats -1
// as no mark, so a failed read cannot set off a rename.
int64_t GetLastHeightFromTable(DbContext& ctx, std::string_view tableName) {
  Error err;
  Row row;
  // The name is pasted into the query text, so it must be a plain identifier.
  if (!ValidName(tableName)) {
    err = Error("invalid table name");
  } else {
    std::shared_ptr<PoolDb> h = ctx.SharesHandle();
    err = h ? h->QueryRow("SELECT height FROM " + std::string(tableName) +
                              " ORDER BY id DESC LIMIT 1",
                          {}, &row)
            : Error(kErrClosed);
  }
  int64_t height = -1;
  if (!err) {
    const char* what = nullptr;
    if (row.empty() || !row[0]) {
      what = "converting NULL to int64 is unsupported";
    } else {
      const std::string& s = *row[0];
      char* end = nullptr;
      // strtoll reports overflow only through errno and does not reset it, so an earlier error
      // must be cleared first.
      errno = 0;
      long long v = std::strtoll(s.c_str(), &end, 10);
      // Each test catches something different: the empty text, which would otherwise parse as 0;
      // text after the digits, such as "12a"; and a number beyond the range.
      if (s.empty() || *end != '\0' || errno != 0)
        what = "value is not an integer";
      else
        height = v;
    }
    if (what)
      err = Error(std::string("sql: Scan error on column index 0, name \"height\": ") + what);
  }
  if (err) {
    if (ctx.Logg) ctx.Logg->Warn("[db]", {{"get failed:", tableName}, {"err ", err.text()}});
    return -1;
  }
  return height;
}

// A database that does not answer is reported but does not stop the start. Only the server module
// goes on to read the marks; for others they keep their initial values.
void InitDbData(DbContext& ctx, std::string_view Module) {
  // Opening a handle only parses its text, so the first check is where a
  // refused login or an unreachable server shows: say it where the start
  // is watched, with the address (never the password).
  auto check = [&](int (*alive)(DbContext&, std::string*), const std::string& connstr) {
    std::string why;
    if (alive(ctx, &why) == 0) return;
    utility::ProcessLine("[db],open db err: " + RedactConnText(connstr) + ": " + why);
    if (ctx.Logg) ctx.Logg->Error("[db]", {{"Pool db ", "disconnected"}});
  };
  check(CheckPoolDbAlive, ctx.dbconnstr);
  check(CheckSharesDbAlive, ctx.sharesdbconnstr);
  if (Module != "server") return;
  const std::string c = ctx.Coin + "_";
  ctx.LastMinersTime = GetLastTimeFromTable(ctx, c + "miners");
  ctx.LastMinersStatsTime = GetLastTimeFromTable(ctx, c + "miners_stats");
  ctx.LastPoolBlkStatsTime = GetLastTimeFromTable(ctx, c + "pool_blkstats");
  {
    // The writers read and move this height under BlkDetailLock, so it is set under the same lock.
    utility::MutexLock lk(&ctx.BlkDetailLock);
    ctx.LastBlockDetailHeight = GetLastHeightFromTable(ctx, c + "blk_detail");
  }
  ctx.LastBlockNewTime = GetLastTimeFromTable(ctx, c + "blk_new");
  ctx.LastAddressTime = GetLastTimeFromTable(ctx, c + "address");
}

// Returns null if the recovery file or either database cannot be opened, and no writer has been
// started by then.
std::shared_ptr<DbContext> InitDb(std::string_view Coin, std::string_view Module,
                                  const std::string& config_path) {
  auto ctx = std::make_shared<DbContext>();
  ctx->AppExit = std::make_shared<utility::Queue<bool>>(kAppExitCapacity);
  ctx->Miners_ch = std::make_shared<utility::Queue<Miners_db_msg>>(kStatsQueueCapacity);
  ctx->MinersStats_ch = std::make_shared<utility::Queue<MinersStats_db_msg>>(kStatsQueueCapacity);
  ctx->PoolBlkStats_ch =
      std::make_shared<utility::Queue<PoolBlkStats_db_msg>>(kStatsQueueCapacity);
  ctx->BlkDetail_ch = std::make_shared<utility::Queue<BlkDetail_db_msg>>(kStatsQueueCapacity);
  ctx->BlkNew_ch = std::make_shared<utility::Queue<BlkNew_db_msg>>(kStatsQueueCapacity);
  ctx->Address_ch = std::make_shared<utility::Queue<Address_db_msg>>(kAddressQueueCapacity);
  ctx->Module = std::string(Module);
  ctx->Coin = std::string(Coin);
  InitConfig(ctx->DbCfg, config_path);
  utility::LoggInit li = utility::InitLogg(ctx->DbCfg.Log, ctx->DbCfg.Logrotae, Coin, "db");
  ctx->Logg = li.logger;
  ctx->LogR = li.writer;

  // Before the databases: rows an earlier run left are never in doubt.
  // By absolute path, so that the files named in messages can be found.
  ctx->BlkDetailBacklog =
      std::make_shared<DetailBacklog>(WorkingFolder() + "/" + kBlkDetailRecoveryFile, ctx->Logg);
  int64_t left = 0;
  std::string ferr;
  // Without its recovery file the backlog cannot be used, so the start ends here, before any
  // database is opened.
  if (!ctx->BlkDetailBacklog->Open(&left, &ferr)) {
    utility::ProcessLine("[db] blk_detail recovery file " + ferr);
    return nullptr;
  }

  auto [status, err] = createdb(*ctx);
  if (status != 0) {
    ctx->Logg->Info("[db]", {{"create db failed: ", err.text()}});
    return nullptr;
  }
  // A status of 0 means that both opens succeeded, so the handles are used without a null test.
  ctx->PoolHandle()->Logg = ctx->Logg;
  ctx->SharesHandle()->Logg = ctx->Logg;
  // Has to come before StartWriters: a writer that took a record earlier would decide about
  // rotation from marks not yet read.
  InitDbData(*ctx, ctx->Module);
  StartWriters(ctx);
  return ctx;
}

// Returns what the backlog's Stop reports, or 0 if there is no backlog.
int64_t StopDb(DbContext& ctx, std::string_view /*coin*/, std::string_view /*app*/) {
  // Before DbExit and the handles, so that the writer can still take rows
  // and an insert in progress can finish.
  const int64_t lost = ctx.BlkDetailBacklog ? ctx.BlkDetailBacklog->Stop(kStopRetry, kStopGrace) : 0;
  // Set before the handles are closed, so that the exit is already marked when they go.
  ctx.DbExit.store(true);
  if (auto h = ctx.PoolHandle()) h->ClosePoolDb();
  if (auto h = ctx.SharesHandle()) h->ClosePoolDb();
  if (ctx.Logg) ctx.Logg->Sync();
  // Reverse order of their making; AppExit stays open.
  if (ctx.Address_ch) ctx.Address_ch->Close();
  if (ctx.BlkNew_ch) ctx.BlkNew_ch->Close();
  if (ctx.BlkDetail_ch) ctx.BlkDetail_ch->Close();
  if (ctx.PoolBlkStats_ch) ctx.PoolBlkStats_ch->Close();
  if (ctx.MinersStats_ch) ctx.MinersStats_ch->Close();
  if (ctx.Miners_ch) ctx.Miners_ch->Close();
  return lost;
}

}  // namespace db
