#include "internal/db/detail_backlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/db/detail_row_json.h"

namespace db {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A spell of filed rows is logged at its first row and then every so many.
constexpr int64_t kFiledLogEvery = 1024;
// An attempt running longer than this sends the rows to the file: a crash
// then loses none that waited longer.
constexpr auto kFileAfter = std::chrono::seconds(1);
// The mark: inode, offset and flag, each field fixed in width so that one
// write replaces the whole text.
constexpr size_t kMarkLen = 20 + 1 + 20 + 1 + 1 + 1;

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes all of text; false on an error (errno set).
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

DetailBacklog::Fd& DetailBacklog::Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void DetailBacklog::Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DetailBacklog::DetailBacklog(std::string path, std::shared_ptr<RowQueue> queue,
                             std::shared_ptr<utility::Logger> log)
    : path_(std::move(path)),
      mark_path_(path_ + ".pos"),
      queue_(std::move(queue)),
      log_(std::move(log)) {}

DetailBacklog::~DetailBacklog() = default;

int64_t DetailBacklog::Open() {
  utility::MutexLock lk(&mu_);
  Fd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (errno != ENOENT && log_)
      log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_.c_str())}});
    if (!fd.valid()) ::unlink(mark_path_.c_str());  // of a file already gone
    return 0;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t from = 0;
  bool maybe = true;
  ReadMarkLocked(static_cast<uint64_t>(st.st_ino), size, &from, &maybe);
  int64_t rows = 0;
  char last = '\n';
  std::string chunk(kReadChunk, '\0');
  for (uint64_t off = from;;) {
    ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rows += std::count(chunk.data(), chunk.data() + n, '\n');
    last = chunk[static_cast<size_t>(n) - 1];
    off += static_cast<uint64_t>(n);
  }
  fd_ = std::move(fd);
  ino_ = static_cast<uint64_t>(st.st_ino);
  size_ = size;
  if (from >= size) {
    RemoveFileLocked();  // every row in it was written
    return 0;
  }
  // A line cut short by an earlier run's end is closed, so that rows
  // appended now start on a line of their own.
  if (last != '\n') {
    if (WriteAll(fd_.get(), "\n")) ++size_;
    ++rows;
  }
  SeekLocked(from);
  file_rows_ = rows;
  filed_total_ = rows;
  replayed_ = 0;
  spilling_ = true;
  head_maybe_ = maybe;
  SaveMarkLocked();
  if (log_) log_->Info("[db]", {{"blk_detail rows in recovery file at start", rows}});
  return rows;
}

void DetailBacklog::ReadMarkLocked(uint64_t ino, uint64_t size, uint64_t* off, bool* maybe) {
  *off = 0;
  *maybe = true;  // without a mark, the first row may have been written
  Fd fd(::open(mark_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  char text[kMarkLen + 1] = {};
  ssize_t n = ::pread(fd.get(), text, kMarkLen, 0);
  unsigned long long m_ino = 0, m_off = 0;
  int m_flag = 0;
  if (n != static_cast<ssize_t>(kMarkLen) ||
      std::sscanf(text, "%20llu %20llu %1d", &m_ino, &m_off, &m_flag) != 3 || m_ino != ino ||
      m_off > size) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery mark unreadable", mark_path_}});
    return;
  }
  if (m_off > 0) {
    // The mark points at the start of a line, just after a newline.
    char before = 0;
    Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid() || ::pread(file.get(), &before, 1, static_cast<off_t>(m_off - 1)) != 1 ||
        before != '\n') {
      if (log_) log_->Error("[db]", {{"blk_detail recovery mark unreadable", mark_path_}});
      return;
    }
  }
  *off = m_off;
  *maybe = m_flag != 0;
}

void DetailBacklog::SaveMarkLocked() {
  if (!fd_.valid()) return;
  if (!mark_fd_.valid()) {
    mark_fd_ = Fd(::open(mark_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!mark_fd_.valid()) {
      if (!mark_failed_ && log_)
        log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(mark_path_.c_str())}});
      mark_failed_ = true;
      return;
    }
  }
  const uint64_t off = held_at_ ? *held_at_ : ReadPosLocked();
  const bool maybe = held_at_ ? (busy_ || held_maybe_) : head_maybe_;
  char text[kMarkLen + 1];
  std::snprintf(text, sizeof text, "%020llu %020llu %d\n", static_cast<unsigned long long>(ino_),
                static_cast<unsigned long long>(off), maybe ? 1 : 0);
  if (::pwrite(mark_fd_.get(), text, kMarkLen, 0) != static_cast<ssize_t>(kMarkLen)) {
    if (!mark_failed_ && log_)
      log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(mark_path_.c_str())}});
    mark_failed_ = true;
  }
}

void DetailBacklog::SeekLocked(uint64_t off) {
  buf_.clear();
  buf_at_ = off;
  buf_pos_ = 0;
}

bool DetailBacklog::OpenForAppendLocked() {
  if (fd_.valid()) return true;
  // A mark left beside a file removed earlier must not apply to this one.
  mark_fd_.reset();
  ::unlink(mark_path_.c_str());
  Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_.c_str())}});
    return false;
  }
  fd_ = std::move(fd);
  ino_ = static_cast<uint64_t>(st.st_ino);
  size_ = static_cast<uint64_t>(st.st_size);
  SeekLocked(size_);
  return true;
}

bool DetailBacklog::AppendLocked(const std::vector<BlkDetail_db_msg>& rows, size_t* first_len) {
  if (first_len) *first_len = 0;
  if (rows.empty()) return true;
  if (!OpenForAppendLocked()) return false;
  std::string text;
  int64_t n = 0;
  for (const auto& r : rows) {
    if (AppendDetailRowLine(text, r)) {
      if (n == 0 && first_len && &r == &rows.front()) *first_len = text.size();
      ++n;
    } else if (log_) {
      log_->Error("[db]", {{"blk_detail row not filed", "difficulty is not a finite number"}});
    }
  }
  if (!WriteAll(fd_.get(), text)) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_.c_str())}});
    // Cut off a partly written line so the next append starts cleanly.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 && log_)
      log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText("ftruncate")}});
    return false;
  }
  size_ += text.size();
  file_rows_ += n;
  filed_total_ += n;
  spilling_ = true;
  return true;
}

void DetailBacklog::LogFiled() {
  if (log_ && (filed_total_ == 1 || filed_total_ % kFiledLogEvery == 0))
    log_->Warn("[db]", {{"blk_detail rows in recovery file", filed_total_}});
}

bool DetailBacklog::FileHeldAndQueuedLocked() {
  const bool move_held = held_ && !held_at_;
  std::vector<BlkDetail_db_msg> rows;
  if (move_held) rows.push_back(*held_);
  while (auto r = queue_->ReceiveFor(std::chrono::milliseconds(0))) rows.push_back(std::move(*r));
  if (rows.empty()) return true;
  size_t first_len = 0;
  uint64_t at = 0;
  bool ok;
  if (!fd_.valid() || ReadPosLocked() >= size_ || held_at_) {
    // Nothing waits in the file ahead of these rows (the writer takes the
    // queue before the file): they are appended, the first where the file
    // ends now.
    ok = OpenForAppendLocked();
    at = size_;
    ok = ok && AppendLocked(rows, &first_len);
  } else {
    ok = RewriteLocked(rows, &first_len);
  }
  if (!ok) {
    // Nothing was filed: the queued rows go back, in their order.
    for (size_t i = move_held ? 1 : 0; i < rows.size(); i++) {
      if (!queue_->TrySend(std::move(rows[i])) && log_)
        log_->Error("[db]", {{"blk_detail rows lost", 1}});
    }
    return false;
  }
  if (log_)
    log_->Warn("[db]", {{"blk_detail rows moved to recovery file", static_cast<int64_t>(rows.size())}});
  if (move_held && first_len > 0) {
    // The writer's row is the file's first row not handed out: the read
    // position moves past it, the mark points at it.
    held_at_ = at;
    SeekLocked(at + first_len);
    --file_rows_;
  }
  return true;
}

void DetailBacklog::Offer(BlkDetail_db_msg rec) {
  utility::MutexLock lk(&mu_);
  if (!stopped_ && !spilling_) {
    // An attempt this long says the database cannot take rows now.
    const bool stuck = busy_ && std::chrono::steady_clock::now() - busy_since_ >= kFileAfter;
    if (!stuck && queue_->TrySend(rec)) {
      offered_.Signal();
      return;
    }
    if (FileHeldAndQueuedLocked()) SaveMarkLocked();
  }
  // While rows wait in the file, new rows go behind them.
  if (AppendLocked({rec})) {
    if (!mark_fd_.valid()) SaveMarkLocked();  // a file just made
    LogFiled();
    return;
  }
  if (stopped_) {
    if (log_) log_->Error("[db]", {{"blk_detail rows lost", 1}});
    return;
  }
  lk.Unlock();
  // The file cannot take it: wait for room rather than lose the row.
  if (!queue_->Send(std::move(rec))) {
    if (log_) log_->Error("[db]", {{"blk_detail rows lost", 1}});
    return;
  }
  lk.Lock();  // the writer is either waiting or yet to look at the queue
  offered_.Signal();
}

void DetailBacklog::RemoveFileLocked() {
  if (fd_.valid() || size_ > 0) ::unlink(path_.c_str());
  fd_.reset();
  mark_fd_.reset();
  ::unlink(mark_path_.c_str());
  ino_ = 0;
  size_ = 0;
  SeekLocked(0);
  file_rows_ = 0;
  filed_total_ = 0;
  replayed_ = 0;
  spilling_ = false;
  head_maybe_ = false;
  held_at_.reset();
}

std::optional<BlkDetail_db_msg> DetailBacklog::NextFromFileLocked(uint64_t* at) {
  for (;;) {
    size_t nl = buf_.find('\n', buf_pos_);
    std::string_view line;
    *at = buf_at_ + buf_pos_;
    if (nl != std::string::npos) {
      line = std::string_view(buf_).substr(buf_pos_, nl - buf_pos_);
      buf_pos_ = nl + 1;
    } else {
      const uint64_t end = buf_at_ + buf_.size();
      if (fd_.valid() && end < size_) {
        buf_.erase(0, buf_pos_);
        buf_at_ += buf_pos_;
        buf_pos_ = 0;
        const size_t have = buf_.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, size_ - end));
        buf_.resize(have + want);
        ssize_t n = ::pread(fd_.get(), buf_.data() + have, want, static_cast<off_t>(end));
        if (n < 0 && errno == EINTR) {
          buf_.resize(have);
          continue;
        }
        if (n <= 0) {
          if (log_) {
            log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_.c_str())}});
            log_->Error("[db]", {{"blk_detail rows lost", file_rows_}});
          }
          RemoveFileLocked();
          return std::nullopt;
        }
        buf_.resize(have + static_cast<size_t>(n));
        continue;
      }
      if (buf_pos_ >= buf_.size()) {
        // Every filed row has been handed out: rows go to the queue again.
        if (log_) log_->Info("[db]", {{"blk_detail rows replayed from recovery file", replayed_}});
        RemoveFileLocked();
        return std::nullopt;
      }
      line = std::string_view(buf_).substr(buf_pos_);
      buf_pos_ = buf_.size();
    }
    if (file_rows_ > 0) --file_rows_;
    BlkDetail_db_msg rec;
    std::string err;
    if (ParseDetailRowLine(line, &rec, &err)) {
      ++replayed_;
      return rec;
    }
    if (log_) log_->Error("[db]", {{"blk_detail recovery line unreadable", err}});
  }
}

std::optional<BlkDetail_db_msg> DetailBacklog::Next(std::chrono::milliseconds wait,
                                                    bool* maybe_written) {
  if (maybe_written) *maybe_written = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  utility::MutexLock lk(&mu_);
  // Rows are taken from the queue only with the lock held: a row taken
  // while an Offer or a Keep moves the queue to the file would pass the
  // rows queued before it.
  for (;;) {
    if (stopped_) return std::nullopt;
    if (!held_) {
      if (auto r = queue_->ReceiveFor(std::chrono::milliseconds(0))) {
        held_ = std::move(r);
        held_maybe_ = false;
      } else if (spilling_) {
        uint64_t at = 0;
        held_ = NextFromFileLocked(&at);
        if (held_) {
          held_at_ = at;
          held_maybe_ = std::exchange(head_maybe_, false);
        }
      }
    }
    if (held_) {
      busy_ = true;
      busy_since_ = std::chrono::steady_clock::now();
      // Before the attempt: should it write the row and the process end,
      // the next start looks the row up first.
      if (held_at_) SaveMarkLocked();
      if (maybe_written) *maybe_written = held_maybe_;
      return held_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    (void)offered_.WaitUntil(&mu_, deadline);
  }
}

void DetailBacklog::Done() {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  idle_.SignalAll();
  if (filed_) return;  // Stop has filed the row; the next start looks it up
  const bool from_file = held_at_.has_value();
  held_.reset();
  held_at_.reset();
  held_maybe_ = false;
  if (from_file) SaveMarkLocked();
}

void DetailBacklog::Keep(bool maybe_written) {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  idle_.SignalAll();
  if (filed_) return;
  held_maybe_ = maybe_written;
  if (stopped_) return;  // Stop files the rows
  // The database cannot take rows now: those waiting go to the file.
  (void)FileHeldAndQueuedLocked();
  SaveMarkLocked();
}

bool DetailBacklog::RewriteLocked(const std::vector<BlkDetail_db_msg>& first, size_t* first_len) {
  *first_len = 0;
  const uint64_t from = ReadPosLocked();
  const std::string tmp = path_ + ".tmp";
  // Kept open: after the rename it is the file's own descriptor.
  Fd out(::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::string text;
  int64_t n = 0;
  for (const auto& r : first) {
    if (AppendDetailRowLine(text, r)) {
      if (n == 0 && &r == &first.front()) *first_len = text.size();
      ++n;
    }
  }
  bool ok = out.valid() && WriteAll(out.get(), text);
  uint64_t written = text.size();
  for (uint64_t off = from; ok && off < size_;) {
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(kReadChunk, size_ - off)), '\0');
    ssize_t got = ::pread(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    ok = WriteAll(out.get(), std::string_view(chunk.data(), static_cast<size_t>(got)));
    off += static_cast<uint64_t>(got);
    written += static_cast<uint64_t>(got);
  }
  struct stat st {};
  ok = ok && ::fsync(out.get()) == 0 && ::fstat(out.get(), &st) == 0 &&
       ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(tmp.c_str())}});
    ::unlink(tmp.c_str());
    *first_len = 0;
    return false;
  }
  fd_ = std::move(out);
  ino_ = static_cast<uint64_t>(st.st_ino);
  size_ = written;
  SeekLocked(0);
  file_rows_ += n;
  filed_total_ = file_rows_;
  spilling_ = true;
  return true;
}

int64_t DetailBacklog::Stop(std::chrono::milliseconds grace) {
  utility::MutexLock lk(&mu_);
  if (stopped_) return file_rows_;
  stopped_ = true;
  offered_.SignalAll();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (busy_ && idle_.WaitUntil(&mu_, deadline)) {
  }
  filed_ = true;
  if (!FileHeldAndQueuedLocked()) {
    int64_t lost = static_cast<int64_t>(queue_->size()) + (held_ && !held_at_ ? 1 : 0);
    while (queue_->ReceiveFor(std::chrono::milliseconds(0))) {
    }
    if (log_) log_->Error("[db]", {{"blk_detail rows lost", lost}});
  }
  if (held_at_) {
    // The writer's row is the first of those left; an attempt still
    // running may yet write it.
    head_maybe_ = busy_ || held_maybe_;
    SeekLocked(*held_at_);
    ++file_rows_;
  }
  held_.reset();
  held_at_.reset();
  held_maybe_ = false;
  if (fd_.valid() && file_rows_ == 0 && ReadPosLocked() >= size_) {
    RemoveFileLocked();  // every row in it was written
  } else if (fd_.valid()) {
    // The file keeps only the rows left (should this fail, the mark still
    // skips the written ones).
    size_t unused = 0;
    if (ReadPosLocked() > 0) (void)RewriteLocked({}, &unused);
    SaveMarkLocked();
  }
  if (file_rows_ > 0 && log_)
    log_->Warn("[db]", {{"blk_detail rows left in recovery file", file_rows_}});
  return file_rows_;
}

bool DetailBacklog::stopped() const {
  utility::MutexLock lk(&mu_);
  return stopped_;
}

int64_t DetailBacklog::Waiting() const {
  utility::MutexLock lk(&mu_);
  return (held_ ? 1 : 0) + static_cast<int64_t>(queue_->size()) + file_rows_;
}

int64_t DetailBacklog::FileRows() const {
  utility::MutexLock lk(&mu_);
  return file_rows_;
}

}  // namespace db
