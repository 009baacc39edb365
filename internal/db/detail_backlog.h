// DetailBacklog: the hand-off of block-detail rows from the connection
// tasks to the block-detail writer, so that a share's connection task never
// waits on the database and no row of an accepted share is lost while the
// shares database is away.
//
// A row goes to the block-detail queue; when the queue is full (or rows
// already wait in the file, so that rows keep their order) it is appended
// to the recovery file instead, one JSON object per line
// (detail_row_json.h). The writer takes rows in order: the row it is
// retrying, then the queue, then the file; the file is removed once every
// row in it has been taken. Stop writes the retried row, the queued rows
// and the rows still in the file, in this order, into the file, and every
// row offered after Stop is appended to it; the next start's backlog
// hands those rows out first.
//
// Thread-safety: Offer from any number of tasks; Next, Done and Keep from
// the one writer task; Stop from any task, once. The file is read and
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
  // came or the backlog is stopped. The row stays the writer's until Done
  // (written, or refused for good) or Keep (to be handed out again).
  [[nodiscard]] std::optional<BlkDetail_db_msg> Next(std::chrono::milliseconds wait);
  void Done();
  void Keep();

  // Waits up to `grace` for the writer's current attempt, then leaves
  // every row not yet written in the file. Returns the number of rows in
  // the file.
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
  [[nodiscard]] bool AppendLocked(const std::vector<BlkDetail_db_msg>& rows)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] std::optional<BlkDetail_db_msg> NextFromFileLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RemoveFileLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  [[nodiscard]] bool RewriteLocked(const std::vector<BlkDetail_db_msg>& first)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void LogFiled() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  const std::shared_ptr<RowQueue> queue_;
  const std::shared_ptr<utility::Logger> log_;

  mutable utility::Mutex mu_;
  utility::CondVar idle_;                                   // signalled when busy_ drops
  Fd fd_ GUARDED_BY(mu_);                                   // open while the file exists
  uint64_t size_ GUARDED_BY(mu_) = 0;                       // bytes in the file
  std::string buf_ GUARDED_BY(mu_);                         // file bytes read ahead
  uint64_t buf_at_ GUARDED_BY(mu_) = 0;                     // file offset of buf_[0]
  size_t buf_pos_ GUARDED_BY(mu_) = 0;                      // next unread byte in buf_
  int64_t file_rows_ GUARDED_BY(mu_) = 0;                   // rows in the file not handed out
  int64_t filed_total_ GUARDED_BY(mu_) = 0;                 // rows filed since the file was last empty
  int64_t replayed_ GUARDED_BY(mu_) = 0;                    // rows handed out of the file since then
  bool spilling_ GUARDED_BY(mu_) = false;                   // rows wait in the file
  std::optional<BlkDetail_db_msg> held_ GUARDED_BY(mu_);    // the writer's row
  bool busy_ GUARDED_BY(mu_) = false;                       // the writer is attempting held_
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace db
