// DbContext: the persistence side of the server process. InitDb makes the
// one context of the process (queues, db.conf, the "db" log, both database
// handles, the start values of the writers) and starts the six writer
// tasks; StopDb sets the exit flag, closes both handles, flushes the log
// and closes the six statistics queues.
//
// Ownership: held by shared_ptr; the writer tasks hold a share each, so the
// context outlives every task that can still touch it. Nothing is freed
// while the process runs.
//
// Locks: BlkDetailLock guards the block-detail rotation and insert,
// LastBlockDetailHeight and BlkDetailForm. DbHandleLock[kPoolDb] guards Db_obj,
// DbHandleLock[kSharesDb] guards Shares_obj; each liveness check holds its
// handle's lock for its whole run, every other user holds it only to copy
// the handle (PoolHandle / SharesHandle) and runs its statement after
// releasing it. BlkDetailLock may be held while a DbHandleLock is taken,
// never the opposite; no task holds both DbHandleLock locks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/db/db_config.h"
#include "internal/db/detail_backlog.h"
#include "internal/db/error.h"
#include "internal/db/pool_db.h"
#include "internal/db/records.h"
#include "internal/utility/logger.h"
#include "internal/utility/mutex.h"
#include "internal/utility/queue.h"
#include "internal/utility/zonedtime.h"

namespace db {

inline constexpr size_t kAppExitCapacity = 256;
inline constexpr size_t kStatsQueueCapacity = 32768;
inline constexpr size_t kAddressQueueCapacity = 16;

enum DbHandle : size_t { kPoolDb = 0, kSharesDb = 1 };

// The shares session as block-detail batches are built for it; read by
// the block-detail writer once per handle, and again after a failed batch.
struct DetailBatchForm {
  std::shared_ptr<PoolDb> Of;  // the handle it was read on; null: not read
  size_t MaxBytes = 0;         // the largest packet the server takes; 0: not known
  std::string Charset;         // the session's character set
};

struct DbContext {
  // Set once by StopDb; the writer loops end and pings stop retrying.
  std::atomic<bool> DbExit{false};
  // Stop queue of the process; never closed.
  std::shared_ptr<utility::Queue<bool>> AppExit;
  std::shared_ptr<PoolDb> Db_obj GUARDED_BY(DbHandleLock[kPoolDb]);        // pool database
  std::shared_ptr<PoolDb> Shares_obj GUARDED_BY(DbHandleLock[kSharesDb]);  // shares database
  DbConfig DbCfg;
  std::string Coin;
  std::string Module;
  // Start values read by InitDbData, then moved on by their own writer.
  utility::ZonedTime LastMinersTime;
  utility::ZonedTime LastMinersStatsTime;
  utility::ZonedTime LastPoolBlkStatsTime;
  int64_t LastBlockDetailHeight GUARDED_BY(BlkDetailLock) = -1;
  DetailBatchForm BlkDetailForm GUARDED_BY(BlkDetailLock);
  utility::ZonedTime LastBlockNewTime;
  utility::ZonedTime LastAddressTime;
  std::shared_ptr<utility::Queue<Miners_db_msg>> Miners_ch;
  std::shared_ptr<utility::Queue<MinersStats_db_msg>> MinersStats_ch;
  std::shared_ptr<utility::Queue<PoolBlkStats_db_msg>> PoolBlkStats_ch;
  std::shared_ptr<utility::Queue<BlkDetail_db_msg>> BlkDetail_ch;
  // Holds the block-detail rows for the block-detail writer, in memory
  // and, while the database cannot take them, in the recovery file
  // (BlkDetail_ch stays empty).
  std::shared_ptr<DetailBacklog> BlkDetailBacklog;
  std::shared_ptr<utility::Queue<BlkNew_db_msg>> BlkNew_ch;
  std::shared_ptr<utility::Queue<Address_db_msg>> Address_ch;
  // Writer of the "db" log; stays open until the process exits.
  std::shared_ptr<utility::RotatingWriter> LogR;
  // The persistence logger (also the Logg of both handles).
  std::shared_ptr<utility::Logger> Logg;
  // Taken before a DbHandleLock, never after one.
  utility::Mutex BlkDetailLock ACQUIRED_BEFORE(DbHandleLock[kPoolDb], DbHandleLock[kSharesDb]);
  std::array<utility::Mutex, 2> DbHandleLock;
  // Connection texts kept for the reconnects; written by createdb before
  // any task runs.
  std::string dbconnstr;
  std::string sharesdbconnstr;
  // Writer tasks still running (they end after StopDb).
  std::atomic<int> RunningWriters{0};

  // The current handle, read under its DbHandleLock; may be null before
  // createdb or after a failed open.
  [[nodiscard]] std::shared_ptr<PoolDb> PoolHandle();
  [[nodiscard]] std::shared_ptr<PoolDb> SharesHandle();
  // The handle of the database that holds tableName (shares database for
  // names with "blk_new", "blk_detail", "blk_height_detail" or
  // "block_detail", else the pool database).
  [[nodiscard]] std::shared_ptr<PoolDb> HandleForTable(std::string_view tableName);
};

// The absolute path of the working folder, where the server keeps its
// recovery and lock files; "." when it cannot be read.
[[nodiscard]] std::string WorkingFolder();

// Makes the context: queues, db.conf (path), the "db" log of coin, both
// handles, the start values, the block-detail rows an earlier run left in
// ./blk_detail_recovery.jsonl (written before any new row), the six
// writer tasks. Returns null (no writer started) when a connection text is
// refused, or when the recovery file exists but cannot be opened (said on
// standard error). A db.conf that cannot be read, or a log that cannot be
// built, ends the process.
[[nodiscard]] std::shared_ptr<DbContext> InitDb(std::string_view Coin, std::string_view Module,
                                                const std::string& config_path = "db.conf");

// Leaves every block-detail row not yet written in the recovery file
// (trying the file and the database again for up to kStopRetry, and
// waiting for a write in progress), sets DbExit, closes both handles,
// flushes the log, closes the six statistics queues (address, new-block,
// block-detail, pool-block-stats, miners-stats, miners). AppExit stays
// open. coin and app are unused. Returns the number of block-detail rows
// that could not be kept (said on standard error and in the log).
inline constexpr auto kStopRetry = std::chrono::seconds(10);
int64_t StopDb(DbContext& ctx, std::string_view coin, std::string_view app);

// Builds both connection texts and opens both handles. Writes
// "[db],open db err: <err>" per failed open and "open db!" as process lines.
// Returns 0 and no error when both opened, else -1 and the (last) error.
[[nodiscard]] std::pair<int, Error> createdb(DbContext& ctx);

// Checks both databases, then (for Module "server") reads the start values.
void InitDbData(DbContext& ctx, std::string_view Module);

// The local time in the `date` column of the newest row (highest id);
// the current time when the table is missing or the value cannot be read.
[[nodiscard]] utility::ZonedTime GetLastTimeFromTable(DbContext& ctx, std::string_view tableName);
// The height of the newest row of a shares-database table; -1 on any
// failure.
[[nodiscard]] int64_t GetLastHeightFromTable(DbContext& ctx, std::string_view tableName);

}  // namespace db
