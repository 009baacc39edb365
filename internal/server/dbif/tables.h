// Start-up creation of the coin's seven statistics tables.
#pragma once

#include <string_view>

#include "internal/db/context.h"

namespace dbif {

// Creates every missing table of the coin (miners, miners_stats,
// pool_blkstats, blk_detail, blk_new, address, blk_height_detail, in this
// order) in its database; a failed creation is reported and the others
// still run. Prints "create tables!" in any case. Runs in the start task
// before any miner is accepted.
void Create_db_tables(db::DbContext& DbCtx, std::string_view coinType);

}  // namespace dbif
