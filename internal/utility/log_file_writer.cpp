#include "internal/utility/log_file_writer.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/utility/log_cleanup.h"
#include "internal/utility/mutex.h"
#include "internal/utility/rotating_file.h"

namespace utility {

namespace {

// How often a thread that holds files (or counts to report) looks at the
// queue: callers do not wake it for each line, only when the queue fills
// up, for a flush or to wait for room.
constexpr auto kTick = std::chrono::milliseconds(10);
// How long a thread woken by a first line lets the next ones gather.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr auto kReportEvery = std::chrono::seconds(1);

constexpr uint32_t kNone = UINT32_MAX;

// The thread's state of one path, shared by the handles of that path. The
// path is kept here alone: the thread's map of paths refers to it.
struct PathState {
  PathState(const std::string& path, const LogRotateConfig& cfg) : file(path, cfg) {}
  RotatingFile file;
  size_t refs = 0;
  std::list<PathState*>::iterator lru;  // valid while file.is_open()
  std::chrono::steady_clock::time_point used;  // last line or open
  // The lines of the batch being written that wait for this file: the
  // first and last of a chain through the thread's next, and the file's
  // place in its files (kNone: no line waits).
  uint32_t first = kNone, last = kNone, group = kNone;
};

// What Open hands to the thread; freed once the thread has opened it.
struct OpenRequest {
  std::string path;
  LogRotateConfig cfg;
};

}  // namespace

// What a handle tells the thread at Open; owned by the thread once the
// handle's Close is queued.
struct LogFile::Slot {
  std::unique_ptr<OpenRequest> open;  // until the thread has taken it
  PathState* state = nullptr;          // set and read by the thread only
};

namespace {

// A queued operation; a line's text lies in the queue's text at
// [begin, begin + size).
struct Op {
  enum class Kind : uint8_t { kLine, kOpen, kClose, kFlush };
  Kind kind;
  LogFile::Slot* slot;  // a flush: the file to sync too, or null
  LogFileWriter::TimePoint at;
  uint64_t seq = 0;  // a flush: its number
  size_t begin = 0, size = 0;
};

// The operations queued, or taken as one batch, with their texts back to
// back. Cleared, it keeps its capacity for the next ones.
struct Batch {
  std::string text;
  std::vector<Op> ops;

  void swap(Batch& o) noexcept {
    text.swap(o.text);
    ops.swap(o.ops);
  }
  void clear() {
    text.clear();
    ops.clear();
  }
  [[nodiscard]] std::string_view TextOf(const Op& op) const {
    return std::string_view(text).substr(op.begin, op.size);
  }
};

}  // namespace

struct LogFileWriter::Core {
  explicit Core(const Options& o) : opt(Clamped(o)) {}

  // At most 2 GiB queued.
  static Options Clamped(Options o) {
    o.max_queued_bytes = std::min<size_t>(o.max_queued_bytes, size_t{1} << 31);
    return o;
  }

  const Options opt;

  Mutex mu;
  CondVar wake;
  CondVar room;  // blocked callers wait for the thread to take the queue
  CondVar flushed;
  Batch queue GUARDED_BY(mu);
  size_t queued_bytes GUARDED_BY(mu) = 0;
  bool waiting GUARDED_BY(mu) = false;           // the thread sleeps
  bool waiting_for_line GUARDED_BY(mu) = false;  // ... without a deadline
  bool stopping GUARDED_BY(mu) = false;          // lines are refused
  bool stopped GUARDED_BY(mu) = false;           // the thread has ended
  uint64_t flush_asked GUARDED_BY(mu) = 0;
  uint64_t flush_done GUARDED_BY(mu) = 0;
  Reporter reporter GUARDED_BY(mu);
  std::atomic<uint64_t> dropped NOT_GUARDED("atomic"){0};
  std::atomic<uint64_t> failed NOT_GUARDED("atomic"){0};
  std::atomic<size_t> open_files NOT_GUARDED("atomic"){0};
  std::atomic<size_t> peak_open_files NOT_GUARDED("atomic"){0};

  // The thread's own state.
  // Keyed by the path each state holds.
  NOT_GUARDED("writer thread alone")
  std::unordered_map<std::string_view, std::unique_ptr<PathState>> paths;
  NOT_GUARDED("writer thread alone")
  std::list<PathState*> lru;  // open files, most recently written first
  size_t open_count NOT_GUARDED("writer thread alone") = 0;
  // Of the batch being written.
  std::chrono::steady_clock::time_point now NOT_GUARDED("writer thread alone");
  std::string lines NOT_GUARDED("writer thread alone");  // one file's, formatted
  std::vector<size_t> ends NOT_GUARDED("writer thread alone");
  // The lines of the batch, gathered per file: next[i] follows line i in
  // its file's chain; files in the order their first line came.
  std::vector<uint32_t> next NOT_GUARDED("writer thread alone");
  std::vector<PathState*> files NOT_GUARDED("writer thread alone");
  uint64_t reported_dropped NOT_GUARDED("writer thread alone") = 0;
  uint64_t reported_failed NOT_GUARDED("writer thread alone") = 0;
  std::chrono::steady_clock::time_point last_report NOT_GUARDED("writer thread alone"){};

  std::thread thread NOT_GUARDED("started and joined by the owner");

  // Wakes the thread when it sleeps.
  void WakeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!waiting) return;
    waiting = false;
    wake.Signal();
  }

  // Queues op with text; a line's cost is counted in queued_bytes.
  void PushLocked(Op op, std::string_view text = {}) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    op.begin = queue.text.size();
    op.size = text.size();
    queue.text.append(text);
    queue.ops.push_back(op);
    if (op.kind == Op::Kind::kLine) queued_bytes += text.size() + sizeof(Op);
    // A queue a quarter full is not left for the next tick.
    if (waiting_for_line || queued_bytes >= opt.max_queued_bytes / 4) WakeLocked();
  }

  // Whether a line of cost bytes may be queued now; waits for room when
  // the writer blocks. False when it is refused (counted when dropped).
  bool RoomLocked(size_t cost, const LogFile& f) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (!f.closed_ && !stopping && queued_bytes + cost > opt.max_queued_bytes) {
      if (!opt.block_when_full) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (queued_bytes == 0) break;  // a line larger than the queue goes alone
      WakeLocked();
      room.Wait(&mu);
    }
    return !f.closed_ && !stopping;
  }

  // Blocks until everything queued before has been written, then syncs
  // the file of sync when it is given and still open.
  void AwaitWritten(const LogFile* sync) LOCKS_EXCLUDED(mu) {
    MutexLock l(&mu);
    if (stopped) return;
    const uint64_t seq = ++flush_asked;
    LogFile::Slot* slot = sync != nullptr && !sync->closed_ ? sync->slot_ : nullptr;
    PushLocked(Op{Op::Kind::kFlush, slot, {}, seq});
    WakeLocked();
    while (flush_done < seq && !stopped) flushed.Wait(&mu);
  }

  void Run() LOCKS_EXCLUDED(mu) {
    Batch taken;
    MutexLock l(&mu);
    for (;;) {
      if (queue.ops.empty()) {
        if (stopping) break;
        SleepLocked();
        if (queue.ops.empty()) {
          l.Unlock();
          now = std::chrono::steady_clock::now();
          ReleaseIdle();
          MaybeReport(false);
          l.Lock();
        }
        continue;
      }
      taken.swap(queue);
      queued_bytes = 0;
      room.SignalAll();
      l.Unlock();
      WriteTaken(taken);
      taken.clear();
      l.Lock();
    }
    stopped = true;
    flushed.SignalAll();
    l.Unlock();
    MaybeReport(true);
    lru.clear();
    paths.clear();
    SetOpenCount(0);
  }

  // The thread has something to do at the next tick: files to release
  // when idle, counts to report.
  bool Ticking() const {
    return (opt.idle_release.count() > 0 && !lru.empty()) ||
           dropped.load(std::memory_order_relaxed) != reported_dropped ||
           failed.load(std::memory_order_relaxed) != reported_failed;
  }

  // Waits for the queue to fill (see the header's wake-ups).
  void SleepLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const bool ticking = Ticking();
    waiting = true;
    waiting_for_line = !ticking;
    if (ticking)
      wake.WaitUntil(&mu, std::chrono::steady_clock::now() + kTick);
    else
      wake.Wait(&mu);
    waiting = waiting_for_line = false;
    // Lines gather unless a caller waits for them to be written or for
    // room; one that comes to wait meanwhile ends the gathering.
    if (!ticking && !queue.ops.empty() && !stopping && flush_done == flush_asked &&
        queued_bytes < opt.max_queued_bytes / 4) {
      waiting = true;
      wake.WaitUntil(&mu, std::chrono::steady_clock::now() + kGather);
      waiting = false;
    }
  }

  // Writes what Run took from the queue.
  void WriteTaken(const Batch& taken) LOCKS_EXCLUDED(mu) {
    now = std::chrono::steady_clock::now();
    ProcessBatch(taken);
    ReleaseIdle();
    MaybeReport(false);
  }

  // Opens, closes and flushes take effect in queue order; the lines wait
  // per file and each file's lines are written together, with the file
  // opened once, before anything that must see them: the close of the
  // file's last handle, a flush, the end of the batch.
  void ProcessBatch(const Batch& batch) LOCKS_EXCLUDED(mu) {
    next.assign(batch.ops.size(), kNone);
    for (uint32_t i = 0; i < batch.ops.size(); i++) {
      const Op& e = batch.ops[i];
      switch (e.kind) {
        case Op::Kind::kLine:
          Defer(e.slot->state, i);
          break;
        case Op::Kind::kOpen:
          OpenSlot(e.slot);
          break;
        case Op::Kind::kClose:
          if (PathState* s = e.slot->state; s != nullptr && s->refs == 1) WriteWaiting(s, batch);
          CloseSlot(e.slot);
          break;
        case Op::Kind::kFlush: {
          WriteAllWaiting(batch);
          if (e.slot != nullptr && e.slot->state != nullptr) e.slot->state->file.Sync();
          MaybeReport(true);
          MutexLock l(&mu);
          if (e.seq > flush_done) flush_done = e.seq;
          flushed.SignalAll();
          break;
        }
      }
    }
    WriteAllWaiting(batch);
  }

  void Defer(PathState* s, uint32_t i) {
    if (s->first == kNone) {
      s->first = i;
      s->group = static_cast<uint32_t>(files.size());
      files.push_back(s);
    } else {
      next[s->last] = i;
    }
    s->last = i;
  }

  void WriteAllWaiting(const Batch& batch) {
    for (PathState* s : files)
      if (s != nullptr) WriteLines(s, batch);
    files.clear();
  }

  // Writes the lines waiting for s now, ahead of the other files.
  void WriteWaiting(PathState* s, const Batch& batch) {
    if (s->first == kNone) return;
    files[s->group] = nullptr;
    WriteLines(s, batch);
  }

  // Writes the chain of s with one write(2) per run between rotations.
  void WriteLines(PathState* s, const Batch& batch) {
    lines.clear();
    ends.clear();
    for (uint32_t i = s->first; i != kNone; i = next[i]) {
      const Op& e = batch.ops[i];
      if (opt.format)
        opt.format(lines, batch.TextOf(e), e.at);
      else
        lines.append(batch.TextOf(e));
      ends.push_back(lines.size());
    }
    s->first = s->last = s->group = kNone;
    const bool was_open = s->file.is_open();
    if (!was_open) MakeRoom();
    bool rotated = false;
    std::string err;
    const size_t lost = s->file.WriteBatch(lines, ends, &rotated, &err);
    Track(s, was_open);
    if (rotated) log_cleanup::Request(s->file.path(), s->file.config());
    if (lost > 0) {
      failed.fetch_add(lost, std::memory_order_relaxed);
      Report r;
      r.write_error = std::move(err);
      if (Reporter cb = CurrentReporter(); cb && !r.write_error.empty()) cb(r);
    }
  }

  void SetOpenCount(size_t n) {
    open_count = n;
    open_files.store(n, std::memory_order_relaxed);
    if (n > peak_open_files.load(std::memory_order_relaxed))
      peak_open_files.store(n, std::memory_order_relaxed);
  }

  // Closes the least recently written files until one more may be opened.
  void MakeRoom() {
    while (open_count >= opt.max_open_files && !lru.empty()) {
      PathState* victim = lru.back();
      lru.pop_back();
      victim->file.Release();
      SetOpenCount(open_count - 1);
    }
  }

  // Gives back the descriptors of files without a line for the idle time
  // (a miner that went quiet or lingers after its connection ended).
  void ReleaseIdle() {
    if (opt.idle_release.count() == 0) return;
    while (!lru.empty() && now - lru.back()->used >= opt.idle_release) {
      PathState* idle = lru.back();
      lru.pop_back();
      idle->file.Release();
      SetOpenCount(open_count - 1);
    }
  }

  // Keeps the recency list in step after an operation on s.
  void Track(PathState* s, bool was_open) {
    s->used = now;
    const bool open = s->file.is_open();
    if (open && was_open) {
      lru.splice(lru.begin(), lru, s->lru);
    } else if (open) {
      lru.push_front(s);
      s->lru = lru.begin();
      SetOpenCount(open_count + 1);
    } else if (was_open) {
      lru.erase(s->lru);
      SetOpenCount(open_count - 1);
    }
  }

  void OpenSlot(LogFile::Slot* slot) {
    std::unique_ptr<OpenRequest> req = std::move(slot->open);
    PathState* s;
    if (auto it = paths.find(req->path); it != paths.end()) {
      s = it->second.get();
    } else {
      auto fresh = std::make_unique<PathState>(req->path, req->cfg);
      s = fresh.get();
      paths.emplace(s->file.path(), std::move(fresh));
    }
    s->refs++;
    slot->state = s;
    if (!s->file.is_open()) {
      MakeRoom();
      std::string err;
      if (!s->file.Open(&err)) ReportError(err);
      Track(s, false);
    }
    // Backups left by an earlier run are cleaned up too.
    log_cleanup::Request(req->path, req->cfg);
  }

  void CloseSlot(LogFile::Slot* slot) {
    PathState* s = slot->state;
    delete slot;
    if (s == nullptr || --s->refs > 0) return;
    if (s->file.is_open()) {
      lru.erase(s->lru);
      s->file.Release();
      SetOpenCount(open_count - 1);
    }
    paths.erase(paths.find(s->file.path()));
  }

  Reporter CurrentReporter() LOCKS_EXCLUDED(mu) {
    MutexLock l(&mu);
    return reporter;
  }

  void ReportError(const std::string& err) {
    Report r;
    r.error = err;
    if (Reporter cb = CurrentReporter()) cb(r);
  }

  // Reports new drops and failures, at most once per kReportEvery unless
  // final.
  void MaybeReport(bool final) {
    const uint64_t d = dropped.load(std::memory_order_relaxed);
    const uint64_t f = failed.load(std::memory_order_relaxed);
    if (d == reported_dropped && f == reported_failed) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && last_report.time_since_epoch().count() != 0 && now - last_report < kReportEvery)
      return;
    Report r;
    r.dropped = d - reported_dropped;
    r.dropped_total = d;
    r.failed = f - reported_failed;
    r.failed_total = f;
    reported_dropped = d;
    reported_failed = f;
    last_report = now;
    if (Reporter cb = CurrentReporter()) cb(r);
  }
};

LogFileWriter::LogFileWriter(const Options& opt) : core_(std::make_shared<Core>(opt)) {
  Core* c = core_.get();
  core_->thread = std::thread([c] { c->Run(); });
}

LogFileWriter::~LogFileWriter() {
  {
    MutexLock l(&core_->mu);
    core_->stopping = true;
    core_->room.SignalAll();
    core_->WakeLocked();
  }
  core_->thread.join();
}

std::shared_ptr<LogFile> LogFileWriter::Open(const std::string& path, const LogRotateConfig& cfg) {
  auto* slot = new LogFile::Slot{std::make_unique<OpenRequest>(OpenRequest{path, cfg}), nullptr};
  auto f = std::make_shared<LogFile>(LogFile::Key(), core_, slot);
  MutexLock l(&core_->mu);
  if (core_->stopping) {
    f->closed_ = true;
    f->slot_ = nullptr;
    delete slot;
  } else {
    core_->PushLocked(Op{Op::Kind::kOpen, slot, {}});
  }
  return f;
}

void LogFileWriter::Flush() { core_->AwaitWritten(nullptr); }

void LogFileWriter::SetReporter(Reporter r) {
  MutexLock l(&core_->mu);
  core_->reporter = std::move(r);
}

uint64_t LogFileWriter::Dropped() const { return core_->dropped.load(); }
uint64_t LogFileWriter::Failed() const { return core_->failed.load(); }
size_t LogFileWriter::OpenFiles() const { return core_->open_files.load(); }
size_t LogFileWriter::PeakOpenFiles() const { return core_->peak_open_files.load(); }

LogFile::LogFile(Key, std::shared_ptr<LogFileWriter::Core> core, Slot* slot)
    : core_(std::move(core)), slot_(slot) {}

LogFile::~LogFile() { Close(); }

bool LogFile::Write(std::string_view text) {
  const LogFileWriter::TimePoint at = std::chrono::system_clock::now();
  LogFileWriter::Core& c = *core_;
  MutexLock l(&c.mu);
  if (!c.RoomLocked(text.size() + sizeof(Op), *this)) return false;
  c.PushLocked(Op{Op::Kind::kLine, slot_, at}, text);
  return true;
}

void LogFile::Sync() { core_->AwaitWritten(this); }

void LogFile::Close() {
  LogFileWriter::Core& c = *core_;
  Slot* orphan = nullptr;
  {
    MutexLock l(&c.mu);
    if (closed_) return;
    closed_ = true;
    if (c.stopped)
      orphan = slot_;
    else
      c.PushLocked(Op{Op::Kind::kClose, slot_, {}});
    slot_ = nullptr;
    c.room.SignalAll();  // a caller of this handle waiting for room gives up
  }
  delete orphan;
}

}  // namespace utility
