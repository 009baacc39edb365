// Clean-up of rotated log files: backups beyond MaxBackups and those older
// than MaxAge days (by the time in their name) are removed and, with
// Compress, the rest are gzip-compressed ("<backup>.gz").
//
// One process-wide background thread does the work, so neither a write
// nor a rotation waits for gzip; a request is served as soon as the thread
// is free. The cost of a request does not grow with the number of logs in
// the folder: the backups of every log are kept in an index, filled by one
// scan of each folder (at its first request, for the backups an earlier run
// left) and then by the rotations themselves (NoteBackup), so a request
// touches only its own log's backups.
//
// Backups that appear in an indexed folder by other means than a rotation
// of this process are not seen.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/utility/config.h"

namespace utility {

namespace log_cleanup {

// Asks for the backups of the log at path to be cleaned up with cfg (a
// later request for the same path before it is served replaces cfg). Does
// nothing when cfg asks for nothing.
void Request(const std::string& path, const LogRotateConfig& cfg);

// Records that a log with settings cfg was just moved to backup (a path in
// the log's folder), for the log's next Request. Does nothing when cfg asks
// for nothing.
void NoteBackup(const std::string& backup, const LogRotateConfig& cfg);

// Blocks until every request made so far is served (the process's exit,
// tests and benchmarks).
void WaitIdle();

// Folder scans made by this process so far.
[[nodiscard]] uint64_t FolderScans();

}  // namespace log_cleanup

}  // namespace utility
