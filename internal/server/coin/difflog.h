// The difficulty log: one row per difficulty decision in the SQLite file
// ./diffs.db (table diffs), for analysis outside the server.
//
// One process-wide handle, shared by all tasks: absent until Init_diff_db,
// open until DiffStop, then closed. All three functions are thread-safe;
// inserts from many connection tasks share one connection: the rows that
// come in while one commit runs are committed together by the next
// caller, in one transaction, so that a busy server pays one commit for
// many rows. Every failure is written as a process
// line on standard error and otherwise ignored: the decision a row
// describes has already been taken.
#pragma once

#include <string>

namespace coin {

// Opens ./diffs.db in the working directory and creates the table when it
// is missing. An earlier handle is closed first. When the file cannot be
// opened or the table cannot be made, the handle still exists and each
// insert reports its own failure (and tries the file again).
void Init_diff_db();

// Inserts one row stamped with the local time. Does nothing before
// Init_diff_db; after DiffStop each call writes an error line.
// minerid is the miner index in decimal.
void New_diff_into_db(const std::string& user, const std::string& miner,
                      const std::string& minerid, double diff, double diff_next,
                      double kp, double interval, double mhs, double mhs_est);

// Closes the file, when a handle exists.
void DiffStop();

}  // namespace coin
