#include "internal/server/dbif/tables.h"

#include "internal/db/schema.h"
#include "internal/utility/proclog.h"

namespace dbif {

void Create_db_tables(db::DbContext& DbCtx, std::string_view coinType) {
  for (std::string_view kind : db::kTableKinds) db::CreateTable(DbCtx, kind, coinType);
  utility::ProcessLine("create tables!");
}

}  // namespace dbif
