// DetailBacklog: the hand-off of block-detail rows from the connection
// tasks to the block-detail writer, so that a share's connection task never
// waits on the database and no row of an accepted share is lost while the
// shares database is away, nor doubled by a replay.
//
// Rows wait in one order: the batch the writer holds, then the rows of the
// recovery file not yet handed out, then the rows in memory; the writer
// takes them in that order. Rows stay in memory (at most `memory_rows`)
// while the database takes them. They move to the end of the recovery file
// (one JSON object per line, detail_row_json.h) once they have waited a
// second, the database could not take a row or has not answered for a
// second, or memory is full; while the file holds rows, every new row goes
// behind them at once. The filer, a thread of the backlog's own, moves
// rows within a second whatever else arrives. A file that cannot be
// written is tried again once a second; its error is logged at most once a
// second. While neither the file nor the database takes rows and memory is
// full, Offer waits.
//
// Beside the file, "<file>.pos" says how far the writer has got: the
// offset of the first row not known to be written, how many rows from
// there may be in the table already (an attempt whose outcome is unknown),
// the live table's id that those rows lie above, and the database session
// of that attempt. Those rows are handed out with that count, and the
// writer looks them up before it writes them. The rows written always form
// a prefix of the file, so a lost mark is handled the same way: every row
// of the file may be written, anywhere in the table. The file is cut down to its unwritten rows once the written
// part is at least as large as the rest, and removed once every row in it
// is written.
//
// Rows that the database refuses for their own content are given up and
// appended to "blk_detail_rejected.jsonl" beside the file, in the same form;
// so is a row whose difficulty is not a finite number (null there), which
// neither the file nor the table can hold, as it is offered.
//
// What reaches the disk: the filer syncs the file at most once a second
// and within a second of an append, with the folder when the file is new;
// the mark is synced before each attempt at a batch of the file (with the
// folder when the mark is new), so a power loss never leaves a mark older
// than the table; the folder is synced after the file is cut down and
// renamed. A power loss thus costs at most the rows of the last second or
// two (a row may wait a second in memory first), and doubles none. The
// syncs run without the lock.
//
// Thread-safety: Offer from any number of tasks; Next, Done, GiveUp, Keep,
// SetBound, SkipWritten and Compact from the one writer task; Open once before the
// others; Stop from any task, once. The files are read and written with
// the backlog's lock held (local file I/O only, never the database), but
// for the bulk copy of Compact and the syncs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/db/records.h"
#include "internal/utility/logger.h"
#include "internal/utility/mutex.h"

namespace db {

// Names of the recovery file and of the file of rows given up, in the
// working directory.
inline constexpr const char* kBlkDetailRecoveryFile = "blk_detail_recovery.jsonl";
inline constexpr const char* kBlkDetailRejectedFile = "blk_detail_rejected.jsonl";

class DetailBacklog {
 public:
  // Rows written in one statement at most.
  static constexpr size_t kBatchRows = 1000;
  // Rows kept in memory at most (rows of the writer's batch not in the
  // file count too).
  static constexpr size_t kMemoryRows = 32768;
  // Bound values that name no id: not known (the whole table may hold the
  // unclear rows), and a mark of an earlier build, which wrote alone (its
  // rows are among the table's newest).
  static constexpr int64_t kBoundUnknown = -1;
  static constexpr int64_t kBoundNewest = -2;

  // log may be null (nothing is logged).
  DetailBacklog(std::string path, std::shared_ptr<utility::Logger> log,
                size_t memory_rows = kMemoryRows);
  ~DetailBacklog();
  DetailBacklog(const DetailBacklog&) = delete;
  DetailBacklog& operator=(const DetailBacklog&) = delete;

  // Takes over the rows an earlier run left in the file (handed out before
  // any row offered from now on) and starts the filer. *rows: their
  // number. False with *err set when the file exists but cannot be used;
  // the file and its mark are then left as they are.
  [[nodiscard]] bool Open(int64_t* rows, std::string* err);

  // Hands a row over; waits only while memory is full and neither the file
  // nor the database takes rows. False when the row could not be kept
  // (the backlog stopped meanwhile): it is counted as lost. A row whose
  // difficulty is not a finite number is given up at once (true).
  bool Offer(BlkDetail_db_msg rec);

  // The writer's batch: the rows to write next, at most kBatchRows, taken
  // when it holds none, waiting up to `wait` for one. False when none came
  // or the backlog is stopped. *unclear: how many rows from the first may
  // be in the table already (they form a prefix; the count may go beyond
  // the batch after a lost mark). The batch stays the writer's until Done,
  // GiveUp or SkipWritten removes its rows.
  [[nodiscard]] bool Next(std::chrono::milliseconds wait, std::vector<BlkDetail_db_msg>* rows,
                          int64_t* unclear);
  // The first n rows of the batch are written.
  void Done(size_t n);
  // The first n rows are refused for their own content: they go to the
  // file of rows given up.
  void GiveUp(size_t n);
  // The database could not take the batch now; the first maybe_rows of it
  // may have been written by the failed attempt, which ran in database
  // session `session` (0: not known). Every row waiting in memory goes to
  // the file.
  void Keep(int64_t maybe_rows, uint64_t session = 0);
  // The live table's id that every row of the next attempt will lie above
  // (a kBound value when there is none); kept in the mark before the
  // attempt. Bound returns it, and in *set_at (when given) when it was set.
  void SetBound(int64_t id);
  [[nodiscard]] int64_t Bound(std::chrono::steady_clock::time_point* set_at = nullptr) const;
  // The session of the attempt whose rows are unclear; 0 when not known
  // (they came with the file at the start).
  [[nodiscard]] uint64_t UnclearSession() const;
  // When Open ran.
  [[nodiscard]] std::chrono::steady_clock::time_point OpenedAt() const;
  // Resolves the unclear rows: in_table tells whether a row is among the
  // newest rows of the table. Every unclear row up to the last one found
  // there is taken as written and skipped. Returns how many were skipped.
  int64_t SkipWritten(const std::function<bool(const BlkDetail_db_msg&)>& in_table);
  // Cuts the file down to its unwritten rows when the written part is at
  // least as large as the rest; call when the batch is done.
  void Compact();

  // Keeps every row not written, waiting up to `retry` for the file or the
  // writer to take them, then up to `grace` for an attempt in progress;
  // ends the filer and the writer's loop. Returns the number of rows that
  // could not be kept (logged, and on standard error, when not 0). Rows
  // offered later are appended to the file, or counted as lost.
  int64_t Stop(std::chrono::milliseconds retry, std::chrono::milliseconds grace);
  [[nodiscard]] bool stopped() const;

  // Rows waiting: the batch, the file's rows not handed out, memory.
  [[nodiscard]] int64_t Waiting() const;
  // Rows in the file not yet written.
  [[nodiscard]] int64_t FileRows() const;
  // Rows that could not be kept, since the start.
  [[nodiscard]] int64_t Lost() const;

 private:
  using Clock = std::chrono::steady_clock;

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

  struct MemoryRow {
    BlkDetail_db_msg row;
    Clock::time_point since;
  };

  // Whether rows in memory must go to the file now.
  [[nodiscard]] bool MustFileLocked(Clock::time_point now) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves the batch (when it is not in the file) and the rows in memory to
  // the end of the file. False when the file could not take them (or was
  // not tried: one try a second); they then stay where they are.
  bool FileAllLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] bool OpenForAppendLocked(std::string* err) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Appends text (whole lines) or nothing.
  [[nodiscard]] bool AppendLocked(std::string_view text, std::string* err)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reads up to n rows from the read position into batch_.
  void ReadBatchLocked(size_t n) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The next line of the file from the read position; false at its end.
  [[nodiscard]] bool NextLineLocked(std::string* line) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemoveFileLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes the file once no batch is out and every row in it is written.
  // True when it was removed.
  bool RemoveIfReplayedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops the first n rows of the batch; the mark moves past those in the
  // file.
  void DropLocked(size_t n) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SeekLocked(uint64_t off) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] uint64_t ReadPosLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return buf_at_ + buf_pos_;
  }
  // The offset of the first row not known to be written.
  [[nodiscard]] uint64_t HeadLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Rows only in memory: those waiting there and a batch not in the file.
  [[nodiscard]] size_t InMemoryLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] bool BatchInFileLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !batch_.empty() && !batch_ends_.empty();
  }
  void SaveMarkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Syncs the file of descriptor fd, and the folder when an entry in it is
  // new, with the lock released meanwhile. False with *err set on a
  // failure (the folder is then still to be synced).
  [[nodiscard]] bool SyncLocked(int fd, const std::string& path, std::string* err)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Syncs the mark written last, when it is not on disk yet.
  void SyncMarkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Syncs the file's appends; a failure is logged and tried again at the
  // next sync.
  void SyncFileLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The mark an earlier run left for the file of inode ino and this size:
  // the offset, the unclear count, the bound and the session.
  [[nodiscard]] bool ReadMarkLocked(uint64_t ino, uint64_t size, uint64_t* off, int64_t* unclear,
                                    int64_t* bound, uint64_t* session)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AppendRejected(std::string_view text) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CountRejectedLocked(int64_t n) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CountLostLocked(int64_t n) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RunFiler();

  const std::string path_;
  const std::string mark_path_;
  const std::string folder_;  // of the file, "" for the working folder
  const std::string rejected_path_;
  const std::shared_ptr<utility::Logger> log_;
  const size_t memory_rows_;

  mutable utility::Mutex mu_;
  utility::CondVar changed_;                        // rows offered, room made, attempt over, stop
  utility::CondVar filer_wake_;                     // the filer's tick ends early: stop
  std::deque<MemoryRow> memory_ GUARDED_BY(mu_);      // rows in memory, oldest first
  Fd fd_ GUARDED_BY(mu_);                           // open while the file exists
  uint64_t ino_ GUARDED_BY(mu_) = 0;                // the file's inode
  uint64_t size_ GUARDED_BY(mu_) = 0;               // bytes in the file
  Fd mark_fd_ GUARDED_BY(mu_);                      // the mark, once written
  bool mark_failed_ GUARDED_BY(mu_) = false;        // its error logged
  std::string mark_text_ GUARDED_BY(mu_);           // the mark as written last
  std::string mark_synced_ GUARDED_BY(mu_);         // the mark as synced last
  bool file_dirty_ GUARDED_BY(mu_) = false;         // appends not synced
  bool dir_dirty_ GUARDED_BY(mu_) = false;          // the file or mark is new: sync the folder
  Clock::time_point synced_at_ GUARDED_BY(mu_);     // the file's last sync
  std::string buf_ GUARDED_BY(mu_);                 // file bytes read ahead
  uint64_t buf_at_ GUARDED_BY(mu_) = 0;             // file offset of buf_[0]
  size_t buf_pos_ GUARDED_BY(mu_) = 0;              // next unread byte in buf_
  int64_t file_rows_ GUARDED_BY(mu_) = 0;           // rows in the file not handed out
  std::vector<BlkDetail_db_msg> batch_ GUARDED_BY(mu_);
  // End offset of each batch row's line; empty while the batch is only in
  // memory.
  std::vector<uint64_t> batch_ends_ GUARDED_BY(mu_);
  uint64_t batch_at_ GUARDED_BY(mu_) = 0;           // offset of the batch's first line
  int64_t unclear_ GUARDED_BY(mu_) = 0;             // rows from the head that may be written
  uint64_t unclear_session_ GUARDED_BY(mu_) = 0;    // the session that may have written them
  int64_t bound_ GUARDED_BY(mu_) = kBoundUnknown;   // the table's id below the next rows
  Clock::time_point bound_at_ GUARDED_BY(mu_);      // when bound_ was set
  Clock::time_point opened_at_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;               // the writer is attempting the batch
  Clock::time_point busy_since_ GUARDED_BY(mu_);
  bool db_stuck_ GUARDED_BY(mu_) = false;           // the database takes no rows now
  Clock::time_point file_retry_at_ GUARDED_BY(mu_); // no file attempt before
  int64_t filed_total_ GUARDED_BY(mu_) = 0;         // rows filed since the file was last empty
  int64_t replayed_ GUARDED_BY(mu_) = 0;            // rows written from the file since then
  int64_t rejected_ GUARDED_BY(mu_) = 0;
  int64_t lost_ GUARDED_BY(mu_) = 0;
  bool compacting_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;           // Stop has begun: the filer ends
  bool stopped_ GUARDED_BY(mu_) = false;            // the writer ends; rows go to the file
  std::thread filer_;
};

}  // namespace db
