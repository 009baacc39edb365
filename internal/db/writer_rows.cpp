// Own row steps of the writers. The table writers fill these in; until
// then a checked record is taken and not written.
#include "internal/db/writers.h"

namespace db {

void WriteMinersRow(DbContext&, Miners_db_msg&) {}
void WriteMinersStatsRow(DbContext&, MinersStats_db_msg&) {}
void WritePoolBlkStatsRow(DbContext&, PoolBlkStats_db_msg&) {}
void WriteBlkDetailRow(DbContext&, BlkDetail_db_msg&) {}
void WriteAddressRow(DbContext&, Address_db_msg&) {}

}  // namespace db
