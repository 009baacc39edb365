// The six writer tasks of the database context, one per statistics queue.
// Each loops: end when DbExit is set; take the next record (waiting without
// a time-out); drop a record of another kind with an error line; check the
// writer's database and drop the record when it stays down; then hand the
// record to the writer's own row step.
//
// Each task holds a share of the context and ends at the first pass after
// StopDb (which sets DbExit before it closes the queues, so the empty
// record a closed queue hands out is the last one taken).
#pragma once

#include <memory>
#include <string_view>

#include "internal/db/context.h"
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
// WriteBlkDetailRow runs with BlkDetailLock held.
void WriteMinersRow(DbContext& ctx, const Miners_db_msg& rec);
void WriteMinersStatsRow(DbContext& ctx, const MinersStats_db_msg& rec);
void WritePoolBlkStatsRow(DbContext& ctx, const PoolBlkStats_db_msg& rec);
void WriteBlkDetailRow(DbContext& ctx, const BlkDetail_db_msg& rec);
void WriteAddressRow(DbContext& ctx, const Address_db_msg& rec);

// Writes one block-detail row at once, in the caller's task: the kind test,
// then, with BlkDetailLock held, the shares database's liveness check, the
// height rotation and the insert. Returns when its statements have
// returned; a row that cannot be written is logged and dropped. Called
// from many connection tasks at once; the caller must not hold
// BlkDetailLock or a DbHandleLock.
void Save_blk_detail(DbContext& DbCtx, const BlkDetail_db_msg& msg);

// Logs the line a writer writes when its database stays down.
void LogDbDisconnected(DbContext& ctx);

}  // namespace db
