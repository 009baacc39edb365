// The six writer tasks of the database context, one per statistics queue.
// Each loops: end when DbExit is set; take the next record (waiting without
// a time-out); drop a record of another kind with an error line; check the
// writer's database and drop the record when it stays down; then hand the
// record to the writer's own row step. The block-detail writer differs: it
// takes its rows from the context's DetailBacklog and keeps a row the
// database cannot take until it can (RunBlkDetailWriter).
//
// Each task holds a share of the context and ends at the first pass after
// StopDb (which sets DbExit before it closes the queues, so the empty
// record a closed queue hands out is the last one taken).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/db/context.h"
#include "internal/db/detail_backlog.h"
#include "internal/db/records.h"

namespace db {

// Task bodies, started by InitDb in this order.
void do_handle_miners(std::shared_ptr<DbContext> ctx);
void do_handle_miners_stats(std::shared_ptr<DbContext> ctx);
void do_handle_pool_blkstats(std::shared_ptr<DbContext> ctx);
void do_handle_blk_detail(std::shared_ptr<DbContext> ctx);
void do_handle_blk_new(std::shared_ptr<DbContext> ctx);
void do_handle_address(std::shared_ptr<DbContext> ctx);

// Starts the six tasks (detached; each counted in ctx->RunningWriters).
void StartWriters(const std::shared_ptr<DbContext>& ctx);

// Own row steps, run after the kind test and the liveness check passed.
// The block-detail steps run with BlkDetailLock held: WriteBlkDetailRow is
// the height rotation (when due) and then the insert, whose failure it
// logs and returns.
void WriteMinersRow(DbContext& ctx, const Miners_db_msg& rec);
void WriteMinersStatsRow(DbContext& ctx, const MinersStats_db_msg& rec);
void WritePoolBlkStatsRow(DbContext& ctx, const PoolBlkStats_db_msg& rec);
[[nodiscard]] OpError WriteBlkDetailRow(DbContext& ctx, const BlkDetail_db_msg& rec)
    EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock);
void RotateBlkDetailIfDue(DbContext& ctx, const BlkDetail_db_msg& rec)
    EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock);
[[nodiscard]] OpError InsertBlkDetailRow(DbContext& ctx, const BlkDetail_db_msg& rec)
    EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock);
void WriteAddressRow(DbContext& ctx, const Address_db_msg& rec);

// Hands an accepted share's block-detail row to the block-detail writer
// without waiting on the database (DetailBacklog::Offer). Rows of a
// context without a backlog are dropped.
void QueueBlkDetail(DbContext& ctx, BlkDetail_db_msg rec);

// What became of one attempt at a block-detail row.
enum class DetailAttempt {
  kWritten,  // in the table (or found there after an unclear failure)
  kRefused,  // refused by a database that answers: logged and dropped
  kKeep,     // the database is away or could not take it now: try again
};

// One attempt, with BlkDetailLock held: the shares database's liveness
// check, then (when *unclear: an earlier attempt, in this run or an earlier
// one, may have written it) a look whether the row is in the table
// already, then rotation and insert. A missing live table is created and
// the insert tried once more. Sets *unclear when this attempt's insert failed after
// reaching the server.
[[nodiscard]] DetailAttempt TryBlkDetailRow(DbContext& ctx, const BlkDetail_db_msg& rec,
                                            bool* unclear) LOCKS_EXCLUDED(ctx.BlkDetailLock);

// The block-detail writer: takes rows from backlog in order and writes
// each; a row that cannot be written now is kept and tried again (one
// attempt every retry_pause at most) until it is written or refused. Ends
// when backlog is stopped.
void RunBlkDetailWriter(DbContext& ctx, DetailBacklog& backlog,
                        std::chrono::milliseconds retry_pause = std::chrono::milliseconds(500));

// Writes one block-detail row at once, in the caller's task (tests and
// tools; the server hands its rows to the writer with QueueBlkDetail): the kind test,
// then, with BlkDetailLock held, the shares database's liveness check, the
// height rotation and the insert. Returns when its statements have
// returned; a row that cannot be written is logged and dropped. Called
// from many connection tasks at once; the caller must not hold
// BlkDetailLock or a DbHandleLock.
void Save_blk_detail(DbContext& DbCtx, const BlkDetail_db_msg& msg);

// Logs the line a writer writes when its database stays down.
void LogDbDisconnected(DbContext& ctx);

}  // namespace db
