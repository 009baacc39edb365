// Size-rotating log file shared by the threads of one module log.
//
// Write appends one complete chunk; when it would grow a non-empty file
// past MaxSize (MB; 0 or less: 100) the file is renamed to
// "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm>.log" and a new one started; old
// backups beyond MaxBackups / older than MaxAge days (by the time in their
// name) are removed and, with Compress, gzip-compressed ("<backup>.gz").
// The clean-up runs on one process-wide background thread (see
// log_cleanup.h) so a write never waits for gzip; Open also asks for it,
// for the backups an earlier run left.
//
// Thread-safety: safe for concurrent use; a chunk is written whole under
// the writer's lock, so lines never interleave. Stays a valid object after
// Close, dropping later writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utility/config.h"

namespace utility {

class RotatingWriter {
 public:
  RotatingWriter(std::string path, const LogRotateConfig& cfg);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Keeps the file closed between writes: each Write opens, appends and
  // closes it. Call before Open.
  void SetOpenPerWrite(bool on);
  // Opens (creating) the file. False with err set when it cannot.
  [[nodiscard]] bool Open(std::string* err);
  // Appends chunk with one write(2) (more only after a short write).
  // Returns false when the chunk could not be written: closed (err left
  // alone) or an I/O error (err set when given).
  [[nodiscard]] bool Write(std::string_view chunk, std::string* err = nullptr);
  // Flushes the file to disk.
  void Sync();
  // Closes the file; later writes are dropped. Idempotent.
  void Close();
  [[nodiscard]] const std::string& path() const { return path_; }

  // The backup name for a given rotation time in milliseconds since the
  // epoch (see log_backup.h).
  [[nodiscard]] static std::string BackupName(const std::string& path, int64_t unix_ms);
  // Serves every pending clean-up and compression of the process now and
  // blocks until it has finished (tests).
  static void WaitIdle();

 private:
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace utility
