// Clean-up of rotated log files: backups beyond MaxBackups and those older
// than MaxAge days (by the time in their name) are removed and, with
// Compress, the rest are gzip-compressed ("<backup>.gz").
//
// One process-wide background thread does the work, so neither a write
// nor a rotation waits for gzip. A folder is read at most once per
// interval (one minute) whatever the number of logs in it: requests for
// the logs of one folder are gathered and served together by one scan.
// The first request in a folder not scanned within the interval is served
// at once.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/utility/config.h"

namespace utility {

namespace log_cleanup {

// Asks for the backups of the log at path to be cleaned up with cfg (a
// later request for the same path before the scan replaces cfg). Does
// nothing when cfg asks for nothing.
void Request(const std::string& path, const LogRotateConfig& cfg);

// Serves every pending request now, without waiting for the interval, and
// blocks until the thread is idle (tests and benchmarks).
void WaitIdle();

// Folder scans made by this process so far.
[[nodiscard]] uint64_t FolderScans();

}  // namespace log_cleanup

}  // namespace utility
