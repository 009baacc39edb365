// Size-rotating log file shared by the threads of one module log, written
// by a thread of its own: a LogFileWriter (log_file_writer.h) with one file,
// held open, that makes callers wait when its queue is full.
//
// Write copies one complete chunk into that writer's queue and returns; the
// thread takes everything queued at once and appends it with one write(2)
// per batch, so a caller never waits on the file. Chunks reach the file
// whole and in the order their Write calls took the queue; the bytes are
// those Write was given, back to back.
//
// When a chunk would grow a non-empty file past MaxSize (MB; 0 or less:
// 100) the file is renamed to "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm>.log"
// and a new one started, at that chunk exactly (a batch is split there);
// old backups beyond MaxBackups / older than MaxAge days (by the time in
// their name) are removed and, with Compress, gzip-compressed
// ("<backup>.gz"). The clean-up runs on one process-wide background thread
// (see log_cleanup.h); Open also asks for it, for the backups an earlier
// run left.
//
// No chunk is dropped: when the queue holds max_queued_bytes, Write waits
// until the thread has taken them, so a disk that falls behind slows the
// callers down instead of losing lines. Memory: the queue plus the batch
// being written, about twice max_queued_bytes (a single larger chunk is
// taken alone).
//
// Sync, Close and the destructor return once everything queued before them
// is in the file; so does Flush. ExitProcess (proclog.h) and a normal exit
// flush every writer of the process. A write that fails is reported on the
// writer's thread through the error reporter.
//
// Thread-safety: safe for concurrent use. Stays a valid object after
// Close, dropping later writes. Not for use in a child process after fork
// (the child has no writer thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utility/config.h"

namespace utility {

class RotatingWriter {
 public:
  static constexpr size_t kDefaultMaxQueuedBytes = 8u << 20;

  RotatingWriter(std::string path, const LogRotateConfig& cfg,
                 size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Called on the writer's thread with the error text of a batch part that
  // could not be written (its chunks are lost). Set before the first Write.
  void SetErrorReporter(std::function<void(const std::string&)> report);
  // Opens (creating) the file. False with err set when it cannot.
  [[nodiscard]] bool Open(std::string* err);
  // Queues chunk, waiting while the queue is full. False when the writer
  // is closed or not yet open (the chunk is dropped).
  [[nodiscard]] bool Write(std::string_view chunk);
  // Blocks until everything queued before the call has been written.
  void Flush();
  // Flush, then flushes the file to disk.
  void Sync();
  // Writes what is queued, ends the thread and closes the file; later
  // writes are dropped. Idempotent.
  void Close();
  [[nodiscard]] const std::string& path() const { return path_; }

  // Flushes every writer of this process (at exit).
  static void FlushAll();

  // The backup name for a given rotation time in milliseconds since the
  // epoch (see log_backup.h).
  [[nodiscard]] static std::string BackupName(const std::string& path, int64_t unix_ms);
  // Flushes every writer, then serves every pending clean-up and
  // compression of the process now and blocks until it has finished
  // (tests).
  static void WaitIdle();

  struct Impl;

 private:
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace utility
