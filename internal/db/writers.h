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
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// The rotation when rows[0] makes it due, then one insert of the rows that
// go into the live table now: *n of them, at least one, up to the first
// row that would rotate it again (or of another coin or kind), or that
// would make the statement larger than the session takes.
[[nodiscard]] OpError WriteBlkDetailRows(DbContext& ctx, std::span<const BlkDetail_db_msg> rows,
                                         size_t* n) EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock);
void RotateBlkDetailIfDue(DbContext& ctx, const BlkDetail_db_msg& rec)
    EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock);
// One statement (all or none) for the first *sent rows, at least one: as
// many as fit under ctx.BlkDetailForm's size when it was read on the
// current handle. The failure is logged.
[[nodiscard]] OpError InsertBlkDetailRows(DbContext& ctx, std::span<const BlkDetail_db_msg> rows,
                                          size_t* sent) EXCLUSIVE_LOCKS_REQUIRED(ctx.BlkDetailLock);
void WriteAddressRow(DbContext& ctx, const Address_db_msg& rec);

// Hands an accepted share's block-detail row to the block-detail writer
// without waiting on the database (DetailBacklog::Offer): it waits only
// while neither memory, the recovery file nor the database can take it.
// False when the row could not be kept (a stopped backlog, or a context
// without one).
bool QueueBlkDetail(DbContext& ctx, BlkDetail_db_msg rec);

// What became of one attempt at the writer's batch.
enum class DetailAttempt {
  kWritten,  // rows written, found written or given up: go on
  kKeep,     // the database is away or could not take them now: try again
  kSplit,    // one statement of several rows refused for a row's content:
             // write those rows one at a time
  kCut,      // the statement refused for a reason that may stay (too large,
             // an error without a number or not known here): try again,
             // with fewer rows once it is refused again
};

// One attempt at the head of the backlog's batch, with BlkDetailLock held:
// the shares database's liveness check, then either the look-up of the
// rows that an earlier attempt may have written (unclear > 0) or the
// rotation and one insert of up to max_rows rows (fewer when the session
// takes no statement that large). The look-up first ends the earlier
// attempt's insert should it still run, and waits until its session is
// gone, so that nothing it held can commit after the look-up; then it
// reads the live table's rows above the bound kept before that attempt.
// A missing live table is created and the insert tried once more. Rows
// refused for their own content are given up; any other failure keeps
// them. Reports the outcome to backlog. *n: the rows written or given up
// (kWritten), or those of the refused statement (kSplit, kCut); *why
// (when given): the database's own refusal of the rows (kCut, or kKeep
// for a refusal such as a privilege taken away); empty when it took them
// or could not be reached.
[[nodiscard]] DetailAttempt TryBlkDetailRows(DbContext& ctx, DetailBacklog& backlog,
                                             const std::vector<BlkDetail_db_msg>& rows,
                                             int64_t unclear, size_t max_rows, size_t* n,
                                             std::string* why = nullptr)
    LOCKS_EXCLUDED(ctx.BlkDetailLock);

// The block-detail writer: takes batches from backlog in order and writes
// them; rows that cannot be written now are kept and tried again (one
// attempt every retry_pause at most). A batch with a row refused for its
// content is written row by row; one refused again for a reason that may
// stay is halved at each refusal, down to one row, which keeps its place
// (logged once a second with the rows waiting). While the database repeats
// a refusal, the attempts' own lines are muted and the refusal is logged
// once a second ("blk_detail rows refused", or "blk_detail row refused"
// for a single row that keeps its place). Ends when backlog is
// stopped.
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
