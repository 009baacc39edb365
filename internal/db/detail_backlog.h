// DetailBacklog: the hand-off of block-detail rows from the connection
// tasks to the block-detail writer, so that a share's connection task never
// waits on the database and no row of an accepted share is lost while the
// shares database is away, nor doubled by a replay.
//
// A row goes to the block-detail queue while the database takes rows. Once
// it cannot (the writer keeps a row, an attempt has run for a second, or
// the queue is full) the writer's row and the queued rows move to the
// recovery file, one JSON object per line (detail_row_json.h), and every
// new row is appended to it (a write to the system per row, so a killed
// process loses none of them). The writer takes rows in order: the row it
// is retrying, then the queue, then the file; the file is removed once
// every row in it has been written.
//
// Beside the file, "<file>.pos" says how far the writer has got: the
// offset of the first row not yet written, and whether that row may be in
// the table already (an attempt whose outcome is not known). A row behind
// that offset is never handed out again, so neither a stop nor a crash
// makes a replay write a row twice; the row at the offset is handed out
// marked, for the writer to look it up first. Stop leaves the writer's row
// and the queued rows in the file and the mark on the first row not
// written; every row offered after Stop is appended; the next start's
// backlog hands those rows out first.
//
// Thread-safety: Offer from any number of tasks; Next, Done and Keep from
// the one writer task; Stop from any task, once. The files are read and
// written with the backlog's lock held (local file I/O only, never the
// database).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/records.h"
#include "internal/utility/logger.h"
#include "internal/utility/mutex.h"
#include "internal/utility/queue.h"

namespace db {

// Name of the recovery file in the working directory.
inline constexpr const char* kBlkDetailRecoveryFile = "blk_detail_recovery.jsonl";

class DetailBacklog {
 public:
  using RowQueue = utility::Queue<BlkDetail_db_msg>;

  // log may be null (nothing is logged).
  DetailBacklog(std::string path, std::shared_ptr<RowQueue> queue,
                std::shared_ptr<utility::Logger> log);
  ~DetailBacklog();
  DetailBacklog(const DetailBacklog&) = delete;
  DetailBacklog& operator=(const DetailBacklog&) = delete;

  // Takes over the rows an earlier run left in the file: they are handed
  // out before any row offered from now on. Returns their number.
  int64_t Open();

  // Hands a row over without waiting: to the queue, or to the file.
  // Only when the file cannot be written does it wait for room in the
  // queue (logged).
  void Offer(BlkDetail_db_msg rec);

  // The next row to write, waiting up to `wait` for one; nullopt when none
  // came or the backlog is stopped (Stop ends the wait). *maybe_written (when given) tells
  // whether the row may be in the table already. The row stays the
  // writer's until Done (written, or refused for good) or Keep (to be
  // handed out again).
  [[nodiscard]] std::optional<BlkDetail_db_msg> Next(std::chrono::milliseconds wait,
                                                     bool* maybe_written = nullptr);
  void Done();
  // The database could not take the row: it (and every queued row) goes
  // to the file. maybe_written: the attempt may have written it.
  void Keep(bool maybe_written = false);

  // Waits up to `grace` for the writer's current attempt, then leaves
  // every row not yet written in the file (an attempt still running marks
  // its row as maybe written). Returns the number of rows in the file.
  int64_t Stop(std::chrono::milliseconds grace);
  [[nodiscard]] bool stopped() const;

  // Rows waiting: the retried one, the queued ones, those in the file.
  [[nodiscard]] int64_t Waiting() const;
  // Rows in the file not yet handed out.
  [[nodiscard]] int64_t FileRows() const;

 private:
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset();

   private:
    int fd_ = -1;
  };

  [[nodiscard]] bool OpenForAppendLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Appends the rows; *first_len (when given) is the length of the first
  // row's line, 0 when it could not be filed.
  [[nodiscard]] bool AppendLocked(const std::vector<BlkDetail_db_msg>& rows,
                                  size_t* first_len = nullptr) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The next readable row of the file and the offset of its line.
  [[nodiscard]] std::optional<BlkDetail_db_msg> NextFromFileLocked(uint64_t* at)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemoveFileLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] bool RewriteLocked(const std::vector<BlkDetail_db_msg>& first, size_t* first_len)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves the writer's row (unless it is in the file already) and the
  // queued rows into the file, in front of the rows not handed out yet.
  [[nodiscard]] bool FileHeldAndQueuedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves the read position to off (the start of a line).
  void SeekLocked(uint64_t off) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] uint64_t ReadPosLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return buf_at_ + buf_pos_;
  }
  // Writes the mark: the first row not written and whether it may be.
  void SaveMarkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The mark an earlier run left for the file of inode ino and this size:
  // where its rows not written begin and whether the first may be written.
  void ReadMarkLocked(uint64_t ino, uint64_t size, uint64_t* off, bool* maybe)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void LogFiled() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  const std::string mark_path_;
  const std::shared_ptr<RowQueue> queue_;
  const std::shared_ptr<utility::Logger> log_;

  mutable utility::Mutex mu_;
  utility::CondVar idle_;                                   // signalled when busy_ drops
  utility::CondVar offered_;                                // signalled when a row is queued
  Fd fd_ GUARDED_BY(mu_);                                   // open while the file exists
  uint64_t ino_ GUARDED_BY(mu_) = 0;                        // the file's inode
  Fd mark_fd_ GUARDED_BY(mu_);                              // the mark, once written
  bool mark_failed_ GUARDED_BY(mu_) = false;                // its error logged
  uint64_t size_ GUARDED_BY(mu_) = 0;                       // bytes in the file
  std::string buf_ GUARDED_BY(mu_);                         // file bytes read ahead
  uint64_t buf_at_ GUARDED_BY(mu_) = 0;                     // file offset of buf_[0]
  size_t buf_pos_ GUARDED_BY(mu_) = 0;                      // next unread byte in buf_
  int64_t file_rows_ GUARDED_BY(mu_) = 0;                   // rows in the file not handed out
  int64_t filed_total_ GUARDED_BY(mu_) = 0;                 // rows filed since the file was last empty
  int64_t replayed_ GUARDED_BY(mu_) = 0;                    // rows handed out of the file since then
  bool spilling_ GUARDED_BY(mu_) = false;                   // the file exists: rows go there
  bool head_maybe_ GUARDED_BY(mu_) = false;                 // the next file row may be written
  std::optional<BlkDetail_db_msg> held_ GUARDED_BY(mu_);    // the writer's row
  std::optional<uint64_t> held_at_ GUARDED_BY(mu_);         // its line's offset in the file
  bool held_maybe_ GUARDED_BY(mu_) = false;                 // it may be written
  bool busy_ GUARDED_BY(mu_) = false;                       // the writer is attempting held_
  std::chrono::steady_clock::time_point busy_since_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool filed_ GUARDED_BY(mu_) = false;                      // Stop has filed the rows
};

}  // namespace db
