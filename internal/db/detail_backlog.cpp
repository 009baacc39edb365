#include "internal/db/detail_backlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/db/detail_row_json.h"

namespace db {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A spell of filed rows is logged at its first row and then every so many.
constexpr int64_t kFiledLogEvery = 1024;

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
    : path_(std::move(path)), queue_(std::move(queue)), log_(std::move(log)) {}

DetailBacklog::~DetailBacklog() = default;

int64_t DetailBacklog::Open() {
  utility::MutexLock lk(&mu_);
  Fd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT && log_)
      log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_.c_str())}});
    return 0;
  }
  int64_t rows = 0;
  uint64_t size = 0;
  char last = '\n';
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rows += std::count(chunk.data(), chunk.data() + n, '\n');
    last = chunk[static_cast<size_t>(n) - 1];
    size += static_cast<uint64_t>(n);
  }
  if (size == 0) {
    ::unlink(path_.c_str());
    return 0;
  }
  // A line cut short by an earlier run's end is closed, so that rows
  // appended now start on a line of their own.
  if (last != '\n') {
    if (WriteAll(fd.get(), "\n")) ++size;
    ++rows;
  }
  fd_ = std::move(fd);
  size_ = size;
  buf_.clear();
  buf_at_ = 0;
  buf_pos_ = 0;
  file_rows_ = rows;
  filed_total_ = rows;
  replayed_ = 0;
  spilling_ = true;
  if (log_) log_->Info("[db]", {{"blk_detail rows in recovery file at start", rows}});
  return rows;
}

bool DetailBacklog::OpenForAppendLocked() {
  if (fd_.valid()) return true;
  Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_.c_str())}});
    return false;
  }
  fd_ = std::move(fd);
  size_ = static_cast<uint64_t>(st.st_size);
  buf_.clear();
  buf_at_ = 0;
  buf_pos_ = 0;
  return true;
}

bool DetailBacklog::AppendLocked(const std::vector<BlkDetail_db_msg>& rows) {
  if (rows.empty()) return true;
  if (!OpenForAppendLocked()) return false;
  std::string text;
  int64_t n = 0;
  for (const auto& r : rows) {
    if (AppendDetailRowLine(text, r)) {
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
    log_->Warn("[db]", {{"blk_detail queue full, rows in recovery file", filed_total_}});
}

void DetailBacklog::Offer(BlkDetail_db_msg rec) {
  utility::MutexLock lk(&mu_);
  // While rows wait in the file, new rows go behind them.
  if (!stopped_ && !spilling_ && queue_->TrySend(rec)) return;
  if (AppendLocked({rec})) {
    LogFiled();
    return;
  }
  if (stopped_) {
    if (log_) log_->Error("[db]", {{"blk_detail rows lost", 1}});
    return;
  }
  lk.Unlock();
  // The file cannot take it: wait for room rather than lose the row.
  if (!queue_->Send(std::move(rec)) && log_) log_->Error("[db]", {{"blk_detail rows lost", 1}});
}

void DetailBacklog::RemoveFileLocked() {
  if (fd_.valid() || size_ > 0) ::unlink(path_.c_str());
  fd_.reset();
  size_ = 0;
  buf_.clear();
  buf_at_ = 0;
  buf_pos_ = 0;
  file_rows_ = 0;
  filed_total_ = 0;
  replayed_ = 0;
  spilling_ = false;
}

std::optional<BlkDetail_db_msg> DetailBacklog::NextFromFileLocked() {
  for (;;) {
    size_t nl = buf_.find('\n', buf_pos_);
    std::string_view line;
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

std::optional<BlkDetail_db_msg> DetailBacklog::Next(std::chrono::milliseconds wait) {
  {
    utility::MutexLock lk(&mu_);
    if (stopped_) return std::nullopt;
    if (!held_) {
      if (auto r = queue_->ReceiveFor(std::chrono::milliseconds(0)))
        held_ = std::move(r);
      else if (spilling_)
        held_ = NextFromFileLocked();
    }
    if (held_) {
      busy_ = true;
      return held_;
    }
  }
  auto r = queue_->ReceiveFor(wait);
  utility::MutexLock lk(&mu_);
  if (!r) return std::nullopt;
  if (stopped_) {
    // Stop has written the file already; this row goes behind its rows.
    if (!AppendLocked({*r}) && log_) log_->Error("[db]", {{"blk_detail rows lost", 1}});
    return std::nullopt;
  }
  held_ = std::move(r);
  busy_ = true;
  return held_;
}

void DetailBacklog::Done() {
  utility::MutexLock lk(&mu_);
  held_.reset();
  busy_ = false;
  idle_.SignalAll();
}

void DetailBacklog::Keep() {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  idle_.SignalAll();
}

bool DetailBacklog::RewriteLocked(const std::vector<BlkDetail_db_msg>& first) {
  const uint64_t from = buf_at_ + buf_pos_;
  if (first.empty() && from == 0) return true;  // the file holds just the rows left
  if (first.empty() && from >= size_) {
    RemoveFileLocked();
    return true;
  }
  const std::string tmp = path_ + ".tmp";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::string text;
  int64_t n = 0;
  for (const auto& r : first)
    if (AppendDetailRowLine(text, r)) ++n;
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
  ok = ok && ::fsync(out.get()) == 0 && ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(tmp.c_str())}});
    ::unlink(tmp.c_str());
    // Keep the rows behind the old ones rather than lose them.
    return AppendLocked(first);
  }
  fd_ = Fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  size_ = written;
  buf_.clear();
  buf_at_ = 0;
  buf_pos_ = 0;
  file_rows_ += n;
  filed_total_ = file_rows_;
  spilling_ = file_rows_ > 0;
  return true;
}

int64_t DetailBacklog::Stop(std::chrono::milliseconds grace) {
  utility::MutexLock lk(&mu_);
  if (stopped_) return file_rows_;
  stopped_ = true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (busy_ && idle_.WaitUntil(&mu_, deadline)) {
  }
  std::vector<BlkDetail_db_msg> rows;
  if (held_) rows.push_back(std::move(*held_));
  held_.reset();
  while (auto r = queue_->ReceiveFor(std::chrono::milliseconds(0))) rows.push_back(std::move(*r));
  if (!RewriteLocked(rows) && log_)
    log_->Error("[db]", {{"blk_detail rows lost", static_cast<int64_t>(rows.size())}});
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
