// One block-detail row as a line of the recovery file: a JSON object with
// the record's fields under their own names, Date as RFC 3339 text with the
// zone offset it carries (whole seconds, as the date column keeps it).
//
//   {"Id":0,"Msg":"blk_detail","MinerType":"nexa","Date":"2024-03-09T10:00:00+01:00",
//    "FromGroup":0,"ToGroup":0,"Height":1101,"Hash":"beef","User":"bob","Miner":"rig1",
//    "Index":"0","Success":0,"Miner_diff":16,"Pool_diff":1,"Nonce":"aa55","SubIdx":-1}
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/records.h"

namespace db {

// Appends the row's line, newline included. False (nothing appended) when
// a difficulty is not a finite number.
[[nodiscard]] bool AppendDetailRowLine(std::string& out, const BlkDetail_db_msg& rec);
// The same line for the file of rows given up, which takes every row: a
// difficulty that is not a finite number is written as null.
void AppendGivenUpRowLine(std::string& out, const BlkDetail_db_msg& rec);

// Reads one line (without its newline). False with *err set when it is not
// such an object, its Msg is not "blk_detail" or its Date does not read.
[[nodiscard]] bool ParseDetailRowLine(std::string_view line, BlkDetail_db_msg* out,
                                      std::string* err);

}  // namespace db
