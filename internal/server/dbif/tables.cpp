#include "internal/server/dbif/tables.h"

#include "internal/db/schema.h"
#include "internal/utility/proclog.h"

namespace dbif {

void Create_db_tables(db::DbContext& DbCtx, std::string_view coinType) {
  // Each failure is logged by CreateTable; the tables are tried again at the next rotation.
  for (std::string_view kind : db::kTableKinds) (void)db::CreateTable(DbCtx, kind, coinType);
  utility::ProcessLine("create tables!");
}

}  // namespace dbif
