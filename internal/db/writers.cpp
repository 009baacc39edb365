#include "internal/db/writers.h"

#include <string>
#include <thread>

#include "internal/db/liveness.h"

namespace db {

namespace {

// The loop shared by the six writers. handle gets each record of the right
// kind and runs the liveness check and the writer's own steps.
template <typename T, typename Handle>
void WriterLoop(DbContext& ctx, utility::Queue<T>& q, std::string_view kind,
                std::string_view name, Handle&& handle) {
  // A closed queue only hands out empty records; DbExit is set before any
  // queue closes, so both end the loop.
  while (!ctx.DbExit.load() && !q.closed()) {
    T rec = q.Receive();
    if (rec.Msg != kind) {
      if (ctx.Logg) ctx.Logg->Error("[db]", {{name, "unkown msg " + rec.Msg}});
      continue;
    }
    handle(rec);
  }
}

}  // namespace

void LogDbDisconnected(DbContext& ctx) {
  if (ctx.Logg) ctx.Logg->Error("[db]", {{"Pool db ", "disconnected"}});
}

void do_handle_miners(std::shared_ptr<DbContext> ctx) {
  WriterLoop(*ctx, *ctx->Miners_ch, "miners", "do_handle_miners", [&](Miners_db_msg& rec) {
    if (CheckPoolDbAlive(*ctx) != 0) return LogDbDisconnected(*ctx);
    WriteMinersRow(*ctx, rec);
  });
}

void do_handle_miners_stats(std::shared_ptr<DbContext> ctx) {
  WriterLoop(*ctx, *ctx->MinersStats_ch, "miners_stats", "do_handle_miners_stats",
             [&](MinersStats_db_msg& rec) {
               if (CheckPoolDbAlive(*ctx) != 0) return LogDbDisconnected(*ctx);
               WriteMinersStatsRow(*ctx, rec);
             });
}

void do_handle_pool_blkstats(std::shared_ptr<DbContext> ctx) {
  WriterLoop(*ctx, *ctx->PoolBlkStats_ch, "pool_blkstats", "do_handle_pool_blkstats",
             [&](PoolBlkStats_db_msg& rec) {
               if (CheckPoolDbAlive(*ctx) != 0) return LogDbDisconnected(*ctx);
               WritePoolBlkStatsRow(*ctx, rec);
             });
}

void do_handle_blk_detail(std::shared_ptr<DbContext> ctx) {
  if (ctx->BlkDetailBacklog) RunBlkDetailWriter(*ctx, *ctx->BlkDetailBacklog);
}

void do_handle_blk_new(std::shared_ptr<DbContext> ctx) {
  // New-block records are checked and dropped: nothing is written for them.
  WriterLoop(*ctx, *ctx->BlkNew_ch, "blk_new", "do_handle_blk_new", [&](BlkNew_db_msg&) {
    if (CheckSharesDbAlive(*ctx) != 0) LogDbDisconnected(*ctx);
  });
}

void do_handle_address(std::shared_ptr<DbContext> ctx) {
  WriterLoop(*ctx, *ctx->Address_ch, "address", "do_handle_address", [&](Address_db_msg& rec) {
    if (CheckPoolDbAlive(*ctx) != 0) return LogDbDisconnected(*ctx);
    WriteAddressRow(*ctx, rec);
  });
}

void StartWriters(const std::shared_ptr<DbContext>& ctx) {
  // Counted before the threads start, so a caller never sees 0 running
  // writers between InitDb and the first scheduled task.
  for (auto fn : {do_handle_miners, do_handle_miners_stats, do_handle_pool_blkstats,
                  do_handle_blk_detail, do_handle_blk_new, do_handle_address}) {
    ctx->RunningWriters.fetch_add(1);
    std::thread([fn, ctx] {
      fn(ctx);
      ctx->RunningWriters.fetch_sub(1);
    }).detach();
  }
}

}  // namespace db
