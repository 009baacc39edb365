#include "internal/db/detail_backlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/db/detail_row_json.h"
#include "internal/utility/proclog.h"

namespace db {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A spell of filed rows is logged at its first row and then every so many.
constexpr int64_t kFiledLogEvery = 1024;
// Rows that waited this long in memory, or an attempt running this long,
// send the rows to the file: a crash then loses none that waited longer.
constexpr auto kFileAfter = std::chrono::seconds(1);
constexpr auto kFilerTick = std::chrono::milliseconds(100);
// A file that could not be written is tried again after this.
constexpr auto kFileRetry = std::chrono::seconds(1);
// The filer syncs the file's appends at most this often, and so within
// this of an append.
constexpr auto kSyncEvery = std::chrono::seconds(1);
// The file is cut down only once this much of it is written.
constexpr uint64_t kCompactMin = 1 << 20;
// The mark: inode, offset, count, bound and session, each fixed in width
// so that one write replaces the whole text. A mark of an earlier build
// has the first three alone (its count may be a one digit flag); an
// earlier build reads the first three of this one.
constexpr size_t kMarkLen = 5 * (20 + 1);
constexpr size_t kMarkMax = 128;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// Copies [from, to) of src to the end of out; false on an error.
bool CopyRange(int src, int out, uint64_t from, uint64_t to) {
  std::string chunk(kReadChunk, '\0');
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - from));
    ssize_t got = ::pread(src, chunk.data(), want, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!WriteAll(out, std::string_view(chunk.data(), static_cast<size_t>(got)))) return false;
    from += static_cast<uint64_t>(got);
  }
  return true;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Syncs a folder's entries, so that a file made or renamed in it is found
// under its name after a power loss. False on an error (errno set).
bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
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

DetailBacklog::DetailBacklog(std::string path, std::shared_ptr<utility::Logger> log,
                             size_t memory_rows)
    : path_(std::move(path)),
      mark_path_(path_ + ".pos"),
      folder_(DirOf(path_)),
      rejected_path_(folder_ + kBlkDetailRejectedFile),
      log_(std::move(log)),
      memory_rows_(std::max<size_t>(memory_rows, 1)) {}

DetailBacklog::~DetailBacklog() {
  {
    utility::MutexLock lk(&mu_);
    stopping_ = true;
    filer_wake_.SignalAll();
  }
  if (filer_.joinable()) filer_.join();
}

bool DetailBacklog::Open(int64_t* rows, std::string* err) {
  *rows = 0;
  {
    utility::MutexLock lk(&mu_);
    opened_at_ = Clock::now();
    Fd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() && errno == ENOENT) {
      ::unlink(mark_path_.c_str());  // of a file already gone
    } else if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      // The rows in it are not lost, and the mark still tells how far
      // they were written: neither may be touched.
      *err = ErrnoText(path_);
      return false;
    } else {
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      uint64_t from = 0;
      int64_t unclear = 0;
      int64_t bound = kBoundUnknown;
      uint64_t session = 0;
      const bool marked = ReadMarkLocked(static_cast<uint64_t>(st.st_ino), size, &from, &unclear,
                                         &bound, &session);
      int64_t n = 0;
      char last = '\n';
      std::string chunk(kReadChunk, '\0');
      for (uint64_t off = from;;) {
        ssize_t got = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += std::count(chunk.data(), chunk.data() + got, '\n');
        last = chunk[static_cast<size_t>(got) - 1];
        off += static_cast<uint64_t>(got);
      }
      fd_ = std::move(fd);
      ino_ = static_cast<uint64_t>(st.st_ino);
      size_ = size;
      if (from >= size) {
        RemoveFileLocked();  // every row in it was written
      } else {
        // A line cut short by an earlier run's end is closed, so that rows
        // appended now start on a line of their own.
        if (last != '\n') {
          if (WriteAll(fd_.get(), "\n")) {
            ++size_;
            file_dirty_ = true;
          }
          ++n;
        }
        if (!marked) {
          // The rows written form a prefix of the file: the writer looks
          // them up among the newest rows of the table before it goes on.
          if (log_) log_->Warn("[db]", {{"blk_detail recovery mark missing", mark_path_}});
          unclear = n;
        }
        SeekLocked(from);
        file_rows_ = n;
        filed_total_ = n;
        unclear_ = unclear;
        unclear_session_ = unclear > 0 ? session : 0;
        bound_ = bound;
        SaveMarkLocked();
        if (log_) log_->Info("[db]", {{"blk_detail rows in recovery file at start", n}});
        *rows = n;
      }
    }
  }
  filer_ = std::thread([this] { RunFiler(); });
  return true;
}

bool DetailBacklog::ReadMarkLocked(uint64_t ino, uint64_t size, uint64_t* off, int64_t* unclear,
                                   int64_t* bound, uint64_t* session) {
  *off = 0;
  *unclear = 0;
  *bound = kBoundUnknown;
  *session = 0;
  Fd fd(::open(mark_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char text[kMarkMax + 1] = {};
  ssize_t n = ::pread(fd.get(), text, kMarkMax, 0);
  unsigned long long m_ino = 0, m_off = 0, m_session = 0;
  long long m_count = 0, m_bound = kBoundNewest;
  const int fields = n > 0 && std::memchr(text, '\n', static_cast<size_t>(n)) != nullptr
                         ? std::sscanf(text, "%llu %llu %lld %lld %llu", &m_ino, &m_off, &m_count,
                                       &m_bound, &m_session)
                         : 0;
  bool ok = (fields == 3 || fields == 5) && m_ino == ino && m_off <= size && m_count >= 0 &&
            m_bound >= kBoundNewest;
  if (ok && m_off > 0) {
    // The mark points at the start of a line, just after a newline.
    char before = 0;
    Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ok = file.valid() && ::pread(file.get(), &before, 1, static_cast<off_t>(m_off - 1)) == 1 &&
         before == '\n';
  }
  if (!ok) {
    if (log_) log_->Error("[db]", {{"blk_detail recovery mark unreadable", mark_path_}});
    return false;
  }
  *off = m_off;
  *unclear = m_count;
  *bound = m_bound;
  *session = m_session;
  return true;
}

uint64_t DetailBacklog::HeadLocked() const {
  return BatchInFileLocked() ? batch_at_ : ReadPosLocked();
}

size_t DetailBacklog::InMemoryLocked() const {
  return memory_.size() + (batch_ends_.empty() ? batch_.size() : 0);
}

void DetailBacklog::SaveMarkLocked() {
  if (!fd_.valid()) return;
  if (!mark_fd_.valid()) {
    mark_fd_ = Fd(::open(mark_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!mark_fd_.valid()) {
      if (!mark_failed_ && log_)
        log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(mark_path_)}});
      mark_failed_ = true;
      return;
    }
    dir_dirty_ = true;  // the mark may be new
    mark_text_.clear();
    mark_synced_.clear();
  }
  // A batch only in memory is not the file's concern.
  int64_t count = !batch_.empty() && batch_ends_.empty() ? 0 : unclear_;
  // An attempt under way may write its whole batch.
  if (busy_ && BatchInFileLocked()) count = std::max<int64_t>(count, static_cast<int64_t>(batch_.size()));
  char text[kMarkLen + 1];
  std::snprintf(text, sizeof text, "%020llu %020llu %020lld %020lld %020llu\n",
                static_cast<unsigned long long>(ino_),
                static_cast<unsigned long long>(HeadLocked()), static_cast<long long>(count),
                static_cast<long long>(bound_),
                static_cast<unsigned long long>(count > 0 ? unclear_session_ : 0));
  if (mark_text_ == std::string_view(text, kMarkLen)) return;  // in place already
  if (::pwrite(mark_fd_.get(), text, kMarkLen, 0) != static_cast<ssize_t>(kMarkLen)) {
    if (!mark_failed_ && log_)
      log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(mark_path_)}});
    mark_failed_ = true;
    mark_text_.clear();
    return;
  }
  mark_text_.assign(text, kMarkLen);
}

bool DetailBacklog::SyncLocked(int fd, const std::string& path, std::string* err) {
  // A duplicate: a cut-down or removal meanwhile closes nothing under it.
  Fd copy(::dup(fd));
  const bool dir = std::exchange(dir_dirty_, false);
  // Without the lock: the connection tasks' rows need not wait for the disk.
  mu_.Unlock();
  const bool ok = copy.valid() && ::fdatasync(copy.get()) == 0 && (!dir || SyncFolder(folder_));
  if (!ok) *err = ErrnoText(path);
  copy.reset();
  mu_.Lock();
  if (!ok) dir_dirty_ = dir_dirty_ || dir;
  return ok;
}

void DetailBacklog::SyncMarkLocked() {
  if (!mark_fd_.valid() || mark_text_.empty() || mark_text_ == mark_synced_) return;
  const std::string text = mark_text_;
  std::string err;
  if (SyncLocked(mark_fd_.get(), mark_path_, &err)) {
    mark_synced_ = text;
    return;
  }
  if (!mark_failed_ && log_) log_->Error("[db]", {{"blk_detail recovery file err", err}});
  mark_failed_ = true;
}

void DetailBacklog::SyncFileLocked() {
  if (!file_dirty_ || !fd_.valid()) return;
  file_dirty_ = false;
  synced_at_ = Clock::now();
  std::string err;
  if (SyncLocked(fd_.get(), path_, &err)) return;
  // Tried again at the next sync, a second on: one error line a second.
  file_dirty_ = true;
  if (log_) log_->Error("[db]", {{"blk_detail recovery file err", err}});
}

void DetailBacklog::SeekLocked(uint64_t off) {
  buf_.clear();
  buf_at_ = off;
  buf_pos_ = 0;
}

bool DetailBacklog::OpenForAppendLocked(std::string* err) {
  if (fd_.valid()) return true;
  // A mark left beside a file removed earlier must not apply to this one.
  mark_fd_.reset();
  mark_text_.clear();
  mark_synced_.clear();
  ::unlink(mark_path_.c_str());
  Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *err = ErrnoText(path_);
    return false;
  }
  fd_ = std::move(fd);
  ino_ = static_cast<uint64_t>(st.st_ino);
  size_ = static_cast<uint64_t>(st.st_size);
  dir_dirty_ = true;  // the file is new
  SeekLocked(size_);
  return true;
}

bool DetailBacklog::AppendLocked(std::string_view text, std::string* err) {
  if (WriteAll(fd_.get(), text)) {
    size_ += text.size();
    file_dirty_ = true;
    return true;
  }
  *err = ErrnoText(path_);
  // Cut off a partly written line so the next append starts cleanly.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 && log_)
    log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText("ftruncate")}});
  return false;
}

bool DetailBacklog::MustFileLocked(Clock::time_point now) const {
  if (memory_.empty() && (batch_.empty() || BatchInFileLocked())) return false;
  if (stopping_ || db_stuck_ || fd_.valid() || InMemoryLocked() >= memory_rows_) return true;
  if (busy_ && now - busy_since_ >= kFileAfter) return true;
  return !memory_.empty() && now - memory_.front().since >= kFileAfter;
}

bool DetailBacklog::FileAllLocked() {
  const bool move_batch = !batch_.empty() && batch_ends_.empty();
  if (!move_batch && memory_.empty()) return true;
  const Clock::time_point now = Clock::now();
  if (now < file_retry_at_) return false;
  std::string err;
  if (OpenForAppendLocked(&err)) {
    const uint64_t at = size_;
    std::string text;
    std::vector<uint64_t> ends;
    // Every row has a line: Offer gave up those that have none.
    if (move_batch) {
      for (const auto& r : batch_) {
        (void)AppendDetailRowLine(text, r);
        ends.push_back(at + text.size());
      }
    }
    const size_t batch_len = text.size();
    const int64_t n = static_cast<int64_t>(memory_.size());
    for (const auto& w : memory_) (void)AppendDetailRowLine(text, w.row);
    if (AppendLocked(text, &err)) {
      if (move_batch) {
        // The batch is the file's first row not written: the read position
        // moves past it, the mark points at it.
        batch_ends_ = std::move(ends);
        batch_at_ = at;
        SeekLocked(at + batch_len);
      }
      const int64_t before = filed_total_;
      file_rows_ += n;
      filed_total_ += n + (move_batch ? static_cast<int64_t>(batch_.size()) : 0);
      memory_.clear();
      if (log_ && (before == 0 || before / kFiledLogEvery != filed_total_ / kFiledLogEvery))
        log_->Warn("[db]", {{"blk_detail rows in recovery file", filed_total_}});
      file_retry_at_ = {};
      SaveMarkLocked();
      changed_.SignalAll();  // room in memory
      return true;
    }
  }
  // One try a second, and so one error line a second at most.
  file_retry_at_ = now + kFileRetry;
  if (log_)
    log_->Error("[db]", {{"blk_detail recovery file err", err},
                         {"blk_detail rows waiting", static_cast<int64_t>(InMemoryLocked())}});
  return false;
}

bool DetailBacklog::Offer(BlkDetail_db_msg rec) {
  utility::MutexLock lk(&mu_);
  if (!std::isfinite(rec.Miner_diff) || !std::isfinite(rec.Pool_diff)) {
    // Neither the file nor the table can hold it: given up, as a row the
    // database refuses for its content.
    std::string text;
    AppendGivenUpRowLine(text, rec);
    AppendRejected(text);
    CountRejectedLocked(1);
    return true;
  }
  // Memory full: wait for the writer or the file to make room.
  while (!stopped_ && InMemoryLocked() >= memory_rows_) {
    if (FileAllLocked()) break;
    (void)changed_.WaitUntil(&mu_, Clock::now() + kFilerTick);
  }
  const Clock::time_point now = Clock::now();
  memory_.push_back({std::move(rec), now});
  if (stopped_) {
    // Nothing takes rows from memory any more: the file, or nowhere.
    file_retry_at_ = {};
    if (!FileAllLocked()) {
      memory_.pop_back();
      CountLostLocked(1);
      return false;
    }
    return true;
  }
  if (MustFileLocked(now)) (void)FileAllLocked();
  changed_.SignalAll();
  return true;
}

void DetailBacklog::RunFiler() {
  utility::MutexLock lk(&mu_);
  while (!stopping_) {
    (void)filer_wake_.WaitUntil(&mu_, Clock::now() + kFilerTick);
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    if (MustFileLocked(now)) (void)FileAllLocked();
    if (now - synced_at_ >= kSyncEvery) SyncFileLocked();
  }
}

void DetailBacklog::RemoveFileLocked() {
  if (fd_.valid() || size_ > 0) ::unlink(path_.c_str());
  fd_.reset();
  mark_fd_.reset();
  mark_text_.clear();
  mark_synced_.clear();
  file_dirty_ = false;
  ::unlink(mark_path_.c_str());
  ino_ = 0;
  size_ = 0;
  SeekLocked(0);
  file_rows_ = 0;
  filed_total_ = 0;
  replayed_ = 0;
  unclear_ = 0;
  unclear_session_ = 0;
  batch_ends_.clear();
  batch_at_ = 0;
}

bool DetailBacklog::NextLineLocked(std::string* line) {
  for (;;) {
    const size_t nl = buf_.find('\n', buf_pos_);
    if (nl != std::string::npos) {
      line->assign(buf_, buf_pos_, nl - buf_pos_);
      buf_pos_ = nl + 1;
      return true;
    }
    const uint64_t end = buf_at_ + buf_.size();
    if (!fd_.valid() || end >= size_) return false;  // only whole lines are appended
    buf_.erase(0, buf_pos_);
    buf_at_ += buf_pos_;
    buf_pos_ = 0;
    const size_t have = buf_.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, size_ - end));
    buf_.resize(have + want);
    ssize_t n = ::pread(fd_.get(), buf_.data() + have, want, static_cast<off_t>(end));
    buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The rows stay in the file; the writer tries again.
      if (log_) log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_)}});
      return false;
    }
  }
}

void DetailBacklog::ReadBatchLocked(size_t n) {
  batch_at_ = ReadPosLocked();
  std::string line;
  while (batch_.size() < n && NextLineLocked(&line)) {
    if (file_rows_ > 0) --file_rows_;
    BlkDetail_db_msg rec;
    std::string err;
    if (ParseDetailRowLine(line, &rec, &err)) {
      batch_.push_back(std::move(rec));
      batch_ends_.push_back(ReadPosLocked());
      continue;
    }
    if (log_) log_->Error("[db]", {{"blk_detail recovery line unreadable", err}});
    AppendRejected(line + "\n");
    if (batch_.empty()) batch_at_ = ReadPosLocked();
  }
  // Unreadable lines after the last row go with it.
  if (!batch_ends_.empty()) batch_ends_.back() = ReadPosLocked();
}

bool DetailBacklog::Next(std::chrono::milliseconds wait, std::vector<BlkDetail_db_msg>* rows,
                         int64_t* unclear) {
  const auto deadline = Clock::now() + wait;
  utility::MutexLock lk(&mu_);
  for (;;) {
    if (stopped_) return false;
    if (batch_.empty() && fd_.valid()) {
      ReadBatchLocked(kBatchRows);
      (void)RemoveIfReplayedLocked();
    }
    if (batch_.empty() && !fd_.valid() && !memory_.empty()) {
      const size_t n = std::min(memory_.size(), kBatchRows);
      for (size_t i = 0; i < n; i++) {
        batch_.push_back(std::move(memory_.front().row));
        memory_.pop_front();
      }
      changed_.SignalAll();  // room in memory
    }
    if (!batch_.empty()) {
      busy_ = true;
      busy_since_ = Clock::now();
      // Before the attempt, and on disk: should it write rows and the
      // process end, or the power fail, the next start looks them up first.
      if (BatchInFileLocked()) {
        SaveMarkLocked();
        SyncMarkLocked();
      }
      *rows = batch_;
      *unclear = unclear_;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    (void)changed_.WaitUntil(&mu_, deadline);
  }
}

void DetailBacklog::DropLocked(size_t n) {
  n = std::min(n, batch_.size());
  if (n == 0) return;
  if (BatchInFileLocked()) {
    batch_at_ = batch_ends_[n - 1];
    batch_ends_.erase(batch_ends_.begin(), batch_ends_.begin() + static_cast<ptrdiff_t>(n));
    replayed_ += static_cast<int64_t>(n);
  }
  batch_.erase(batch_.begin(), batch_.begin() + static_cast<ptrdiff_t>(n));
  if (batch_.empty()) batch_ends_.clear();
  unclear_ = std::max<int64_t>(0, unclear_ - static_cast<int64_t>(n));
  if (unclear_ == 0) unclear_session_ = 0;
  if (!RemoveIfReplayedLocked()) SaveMarkLocked();
}

bool DetailBacklog::RemoveIfReplayedLocked() {
  if (!batch_.empty() || !fd_.valid() || ReadPosLocked() < size_ || compacting_) return false;
  // Every filed row is written: rows wait in memory again.
  if (log_) log_->Info("[db]", {{"blk_detail rows replayed from recovery file", replayed_}});
  RemoveFileLocked();
  return true;
}

void DetailBacklog::Done(size_t n) {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  db_stuck_ = false;
  DropLocked(n);
  changed_.SignalAll();
}

void DetailBacklog::AppendRejected(std::string_view text) {
  Fd fd(::open(rejected_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid() || !WriteAll(fd.get(), text)) {
    if (log_) log_->Error("[db]", {{"blk_detail rejected file err", ErrnoText(rejected_path_)}});
  }
}

void DetailBacklog::GiveUp(size_t n) {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  n = std::min(n, batch_.size());
  std::string text;
  for (size_t i = 0; i < n; i++) AppendGivenUpRowLine(text, batch_[i]);
  AppendRejected(text);
  CountRejectedLocked(static_cast<int64_t>(n));
  DropLocked(n);
  changed_.SignalAll();
}

void DetailBacklog::Keep(int64_t maybe_rows, uint64_t session) {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  db_stuck_ = true;
  if (maybe_rows > 0 && !batch_.empty()) unclear_session_ = session;
  unclear_ = std::max(unclear_, std::min<int64_t>(maybe_rows, static_cast<int64_t>(batch_.size())));
  // The database cannot take rows now: those waiting go to the file.
  (void)FileAllLocked();
  SaveMarkLocked();
  // Rows of a batch that was only in memory may now be in the table and in
  // the file at once: their count goes to the disk at once.
  if (maybe_rows > 0) SyncMarkLocked();
  changed_.SignalAll();
}

int64_t DetailBacklog::SkipWritten(const std::function<bool(const BlkDetail_db_msg&)>& in_table) {
  utility::MutexLock lk(&mu_);
  busy_ = false;
  changed_.SignalAll();
  if (unclear_ <= 0) return 0;
  int64_t seen = 0, skip = 0;
  for (size_t i = 0; i < batch_.size() && seen < unclear_; i++) {
    ++seen;
    if (in_table(batch_[i])) skip = seen;
  }
  // After a lost mark the unclear rows go on in the file past the batch.
  const bool beyond = batch_.empty() || BatchInFileLocked();
  const uint64_t saved_at = buf_at_;
  const std::string saved_buf = beyond && seen < unclear_ ? buf_ : std::string();
  const size_t saved_pos = buf_pos_;
  if (beyond && seen < unclear_) {
    std::string line;
    while (seen < unclear_ && NextLineLocked(&line)) {
      BlkDetail_db_msg rec;
      std::string err;
      ++seen;
      if (ParseDetailRowLine(line, &rec, &err) && in_table(rec)) skip = seen;
    }
    buf_ = saved_buf;
    buf_at_ = saved_at;
    buf_pos_ = saved_pos;
  }
  const size_t from_batch = std::min<size_t>(static_cast<size_t>(skip), batch_.size());
  DropLocked(from_batch);
  std::string line;
  for (int64_t k = static_cast<int64_t>(from_batch); k < skip && NextLineLocked(&line); k++) {
    if (file_rows_ > 0) --file_rows_;
    ++replayed_;
  }
  if (batch_.empty()) batch_at_ = ReadPosLocked();
  unclear_ = 0;
  unclear_session_ = 0;
  if (skip > 0 && log_) log_->Info("[db]", {{"blk_detail rows found written", skip}});
  SaveMarkLocked();
  return skip;
}

void DetailBacklog::Compact() {
  uint64_t from = 0, to = 0, ino = 0;
  Fd src;
  {
    utility::MutexLock lk(&mu_);
    if (compacting_ || stopped_ || !fd_.valid() || !batch_.empty()) return;
    from = HeadLocked();
    to = size_;
    if (from < kCompactMin || from < to - from) return;
    src = Fd(::dup(fd_.get()));
    if (!src.valid()) return;
    compacting_ = true;
    ino = ino_;
  }
  // The rows not written are copied without the lock: only appends change
  // the file meanwhile, and those are copied under it below.
  const std::string tmp = path_ + ".tmp";
  // Kept open: after the rename it is the file's own descriptor.
  Fd out(::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  bool ok = out.valid() && CopyRange(src.get(), out.get(), from, to) && ::fsync(out.get()) == 0;
  utility::MutexLock lk(&mu_);
  compacting_ = false;
  struct stat st {};
  ok = ok && !stopped_ && fd_.valid() && ino_ == ino && batch_.empty() &&
       CopyRange(fd_.get(), out.get(), to, size_) && ::fsync(out.get()) == 0 &&
       ::fstat(out.get(), &st) == 0 && ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    if (log_ && out.valid() && !stopped_)
      log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(tmp)}});
    ::unlink(tmp.c_str());
    return;
  }
  const uint64_t read_pos = ReadPosLocked() - from;
  fd_ = std::move(out);
  ino_ = static_cast<uint64_t>(st.st_ino);
  size_ -= from;
  SeekLocked(read_pos);
  batch_at_ = read_pos;
  SaveMarkLocked();
  if (log_)
    log_->Info("[db]", {{"blk_detail recovery file cut down by", static_cast<int64_t>(from)}});
  lk.Unlock();
  // The new name on disk now, not at some later write-back: a power loss
  // leaves the file cut down, as the mark written for it says.
  if (!SyncFolder(folder_) && log_)
    log_->Error("[db]", {{"blk_detail recovery file err", ErrnoText(path_)}});
}

void DetailBacklog::CountRejectedLocked(int64_t n) {
  rejected_ += n;
  if (log_) log_->Warn("[db]", {{"blk_detail rows rejected", rejected_}});
}

void DetailBacklog::CountLostLocked(int64_t n) {
  lost_ += n;
  if (log_) log_->Error("[db]", {{"blk_detail rows lost", n}});
  utility::ProcessLine("[db] blk_detail rows lost: " + std::to_string(n));
}

int64_t DetailBacklog::Stop(std::chrono::milliseconds retry, std::chrono::milliseconds grace) {
  {
    utility::MutexLock lk(&mu_);
    if (stopping_) return 0;
    stopping_ = true;
    filer_wake_.SignalAll();
    file_retry_at_ = {};
    // Every row goes to the file, or to the table through the writer,
    // which goes on meanwhile.
    const auto retry_end = Clock::now() + retry;
    while (!FileAllLocked() && InMemoryLocked() > 0 && Clock::now() < retry_end)
      (void)changed_.WaitUntil(&mu_, std::min(retry_end, Clock::now() + kFilerTick));
    stopped_ = true;
    changed_.SignalAll();
    // A batch only in memory may yet be written by the attempt under way.
    const auto grace_end = Clock::now() + grace;
    while (busy_ && !BatchInFileLocked() && changed_.WaitUntil(&mu_, grace_end)) {
    }
  }
  if (filer_.joinable()) filer_.join();
  utility::MutexLock lk(&mu_);
  file_retry_at_ = {};
  (void)FileAllLocked();
  const int64_t lost = static_cast<int64_t>(InMemoryLocked());
  if (lost > 0) {
    memory_.clear();
    if (!BatchInFileLocked()) batch_.clear();
    CountLostLocked(lost);
  }
  const int64_t left = file_rows_ + static_cast<int64_t>(batch_.size());
  if (fd_.valid() && left == 0 && ReadPosLocked() >= size_) {
    RemoveFileLocked();  // every row in it was written
  } else if (fd_.valid()) {
    SaveMarkLocked();
  }
  if (left > 0 && log_) log_->Warn("[db]", {{"blk_detail rows left in recovery file", left}});
  SyncFileLocked();
  changed_.SignalAll();
  return lost;
}

void DetailBacklog::SetBound(int64_t id) {
  utility::MutexLock lk(&mu_);
  bound_ = id;
  bound_at_ = Clock::now();
  SaveMarkLocked();
  // The insert it guards follows: a mark on disk with the bound before it
  // would send a look-up after a power loss to the wrong rows.
  SyncMarkLocked();
}

int64_t DetailBacklog::Bound(std::chrono::steady_clock::time_point* set_at) const {
  utility::MutexLock lk(&mu_);
  if (set_at) *set_at = bound_at_;
  return bound_;
}

uint64_t DetailBacklog::UnclearSession() const {
  utility::MutexLock lk(&mu_);
  return unclear_session_;
}

std::chrono::steady_clock::time_point DetailBacklog::OpenedAt() const {
  utility::MutexLock lk(&mu_);
  return opened_at_;
}

bool DetailBacklog::stopped() const {
  utility::MutexLock lk(&mu_);
  return stopped_;
}

int64_t DetailBacklog::Waiting() const {
  utility::MutexLock lk(&mu_);
  return static_cast<int64_t>(batch_.size() + memory_.size()) + file_rows_;
}

int64_t DetailBacklog::FileRows() const {
  utility::MutexLock lk(&mu_);
  return file_rows_ + (BatchInFileLocked() ? static_cast<int64_t>(batch_.size()) : 0);
}

int64_t DetailBacklog::Lost() const {
  utility::MutexLock lk(&mu_);
  return lost_;
}

}  // namespace db
