// LogFileWriter: one writer thread for size-rotating log files, fed
// through a bounded queue. The per-miner logs of a process share one; each
// module log (rotating_writer.h) has one of its own.
//
// A caller's Write only copies the text and its time into the queue; the
// thread formats the line, writes it and rotates the file (see
// rotating_file.h), so no caller ever waits on file I/O. At most
// max_open_files descriptors are held whatever the number of files: when
// the thread needs another, it closes the least recently written one and
// opens it again on its next line; a file without a line for idle_release
// gives its descriptor back too. Handles of the same path share one file.
//
// Order: lines of one handle reach the file in the order they were
// written; Close, Flush and Sync take effect after everything queued
// before them. The thread writes a batch file by file, so a file is opened
// at most once per batch however many files take turns in it.
//
// A full queue (max_queued_bytes) drops further lines (Write returns
// false) and counts them; the count is reported through the reporter, at
// most once a second. With block_when_full, Write waits instead until the
// thread has taken the queue (a line larger than the whole queue then goes
// in alone). Open, Close, Flush and Sync are never dropped.
//
// Wake-ups: while the thread holds a file it may release for idleness, or
// has counts to report, it looks at the queue every 10 ms and a line wakes
// it only when the queue is a quarter full; otherwise the first line wakes
// it and the lines that follow gather for 1 ms, so that a burst makes one
// batch.
//
// Memory: the queue and the batch being written, two buffers that keep the
// capacity of the largest batch so far, so at most about twice
// max_queued_bytes (itself 2 GiB at most).
//
// Thread-safety: every member of both classes may be called from any
// thread. Not for use in a child process after fork.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utility/config.h"
#include "internal/utility/thread_annotations.h"

namespace utility {

class LogFile;

class LogFileWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Appends the line for text taken at time at to out (on the thread).
  using Formatter = void (*)(std::string& out, std::string_view text, TimePoint at);

  struct Options {
    size_t max_open_files = 1024;
    size_t max_queued_bytes = 32u << 20;
    std::chrono::milliseconds idle_release{3000};  // zero: never
    Formatter format = nullptr;  // null: text is written as given
    bool block_when_full = false;
  };

  // What the thread reports: lines dropped because the queue was full or
  // lost to a failed write since the last report, with the totals; or a
  // file that could not be opened (error set, counts zero); or lines of a
  // file that could not be written, with the write's error (write_error
  // set, counts zero; they are counted in the next report of counts).
  struct Report {
    uint64_t dropped = 0, dropped_total = 0;
    uint64_t failed = 0, failed_total = 0;
    std::string error;
    std::string write_error;
  };
  using Reporter = std::function<void(const Report&)>;

  explicit LogFileWriter(const Options& opt);
  // Writes what is queued, closes every file and ends the thread. Handles
  // that outlive the writer refuse later lines.
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // A handle for the file at path, created when missing (on the thread:
  // a failure goes to the reporter and the file is tried again at each
  // line). The clean-up of its old backups is asked for.
  [[nodiscard]] std::shared_ptr<LogFile> Open(const std::string& path, const LogRotateConfig& cfg);

  // Blocks until everything queued before the call has been written and
  // the drops and failures counted so far have been reported.
  void Flush();

  // Called on the writer thread; set it before the first report is due.
  void SetReporter(Reporter r);

  [[nodiscard]] uint64_t Dropped() const;
  [[nodiscard]] uint64_t Failed() const;
  // Descriptors held now, and the most held at once so far.
  [[nodiscard]] size_t OpenFiles() const;
  [[nodiscard]] size_t PeakOpenFiles() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class LogFile {
 public:
  ~LogFile();  // closes
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Queues text, stamped with the current time. False when refused: the
  // handle was closed, the writer has ended, or the queue is full (the
  // line is then counted as dropped; a blocking writer waits instead).
  bool Write(std::string_view text);
  // Flush, then flushes the file to disk (a closed handle: Flush alone).
  void Sync();
  // Lines queued before are still written; later ones are refused. The
  // file's descriptor is released once no open handle of its path is
  // left. Idempotent.
  void Close();

  struct Slot;

  // Only the writer can make the key, so only it makes handles; the
  // constructor is public for make_shared (one allocation per handle).
  class Key {
    friend class LogFileWriter;
    Key() = default;
  };
  LogFile(Key, std::shared_ptr<LogFileWriter::Core> core, Slot* slot);

 private:
  friend class LogFileWriter;
  friend struct LogFileWriter::Core;

  std::shared_ptr<LogFileWriter::Core> core_ NOT_GUARDED("set at construction");
  // Owned by the writer thread once Close is queued.
  Slot* slot_ NOT_GUARDED("the core's lock, whose type this header does not show");
  bool closed_ NOT_GUARDED("the core's lock, whose type this header does not show") = false;
};

}  // namespace utility
