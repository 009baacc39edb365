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

// How often an idle thread looks at the queue: callers do not wake it for
// each line, only when the queue fills up or for a flush.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kReportEvery = std::chrono::seconds(1);

// The thread's state of one path, shared by the handles of that path.
struct PathState {
  PathState(const std::string& path, const LogRotateConfig& cfg) : file(path, cfg) {}
  RotatingFile file;
  size_t refs = 0;
  std::list<PathState*>::iterator lru;  // valid while file.is_open()
  std::chrono::steady_clock::time_point used;  // last line or open
};

}  // namespace

// What a handle tells the thread at Open; owned by the thread once the
// handle's Close is queued.
struct LogFile::Slot {
  std::string path;
  LogRotateConfig cfg;
  PathState* state = nullptr;  // set and read by the thread only
};

namespace {

// A queued operation. A line's text lies in the queue's byte buffer, so
// queuing a line allocates nothing once the buffers have grown.
struct Entry {
  enum class Op : uint8_t { kLine, kOpen, kClose, kFlush };
  Op op;
  LogFile::Slot* slot;
  LogFileWriter::TimePoint at;
  uint32_t text_at = 0;
  uint32_t text_size = 0;
  uint64_t seq = 0;
};

}  // namespace

struct LogFileWriter::Core {
  explicit Core(const Options& o) : opt(Clamped(o)) {}

  // Text offsets in the queue are 32-bit.
  static Options Clamped(Options o) {
    o.max_queued_bytes = std::min<size_t>(o.max_queued_bytes, size_t{1} << 31);
    return o;
  }

  const Options opt;

  Mutex mu;
  CondVar wake;
  CondVar flushed;
  std::vector<Entry> queue GUARDED_BY(mu);
  std::string queue_text GUARDED_BY(mu);  // the lines' texts
  size_t queued_bytes GUARDED_BY(mu) = 0;
  bool waiting GUARDED_BY(mu) = false;   // the thread sleeps
  bool stopping GUARDED_BY(mu) = false;  // lines are refused
  bool stopped GUARDED_BY(mu) = false;   // the thread has ended
  uint64_t flush_asked GUARDED_BY(mu) = 0;
  uint64_t flush_done GUARDED_BY(mu) = 0;
  Reporter reporter GUARDED_BY(mu);
  std::atomic<uint64_t> dropped NOT_GUARDED("atomic"){0};
  std::atomic<uint64_t> failed NOT_GUARDED("atomic"){0};
  std::atomic<size_t> open_files NOT_GUARDED("atomic"){0};
  std::atomic<size_t> peak_open_files NOT_GUARDED("atomic"){0};

  // The thread's own state.
  NOT_GUARDED("writer thread alone")
  std::unordered_map<std::string, std::unique_ptr<PathState>> paths;
  NOT_GUARDED("writer thread alone")
  std::list<PathState*> lru;  // open files, most recently written first
  size_t open_count NOT_GUARDED("writer thread alone") = 0;
  // Of the batch being written.
  std::chrono::steady_clock::time_point now NOT_GUARDED("writer thread alone");
  std::string line NOT_GUARDED("writer thread alone");
  uint64_t reported_dropped NOT_GUARDED("writer thread alone") = 0;
  uint64_t reported_failed NOT_GUARDED("writer thread alone") = 0;
  std::chrono::steady_clock::time_point last_report NOT_GUARDED("writer thread alone"){};

  std::thread thread NOT_GUARDED("started and joined by the owner");

  // Wakes the thread when it sleeps; signal after.
  bool TakeWaiterLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    bool w = waiting;
    waiting = false;
    return w;
  }

  void Run() LOCKS_EXCLUDED(mu) {
    std::vector<Entry> batch;
    std::string batch_text;
    MutexLock l(&mu);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        waiting = true;
        wake.WaitUntil(&mu, std::chrono::steady_clock::now() + kTick);
        waiting = false;
        if (queue.empty()) {
          l.Unlock();
          now = std::chrono::steady_clock::now();
          ReleaseIdle();
          MaybeReport(false);
          l.Lock();
        }
        continue;
      }
      batch.swap(queue);
      batch_text.swap(queue_text);
      queued_bytes = 0;
      l.Unlock();
      now = std::chrono::steady_clock::now();
      for (Entry& e : batch) Process(e, batch_text);
      batch.clear();
      batch_text.clear();
      ReleaseIdle();
      MaybeReport(false);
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

  void Process(const Entry& e, const std::string& text) LOCKS_EXCLUDED(mu) {
    switch (e.op) {
      case Entry::Op::kLine:
        WriteLine(e, std::string_view(text).substr(e.text_at, e.text_size));
        break;
      case Entry::Op::kOpen:
        OpenSlot(e.slot);
        break;
      case Entry::Op::kClose:
        CloseSlot(e.slot);
        break;
      case Entry::Op::kFlush: {
        MutexLock l(&mu);
        if (e.seq > flush_done) flush_done = e.seq;
        flushed.SignalAll();
        break;
      }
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
    std::unique_ptr<PathState>& s = paths[slot->path];
    if (!s) s = std::make_unique<PathState>(slot->path, slot->cfg);
    s->refs++;
    slot->state = s.get();
    if (!s->file.is_open()) {
      MakeRoom();
      std::string err;
      if (!s->file.Open(&err)) ReportError(err);
      Track(s.get(), false);
    }
    // Backups left by an earlier run are cleaned up too.
    log_cleanup::Request(slot->path, slot->cfg);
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

  void WriteLine(const Entry& e, std::string_view text) {
    PathState* s = e.slot->state;
    line.clear();
    if (opt.format)
      opt.format(line, text, e.at);
    else
      line.assign(text);
    const bool was_open = s->file.is_open();
    if (!was_open) MakeRoom();
    bool rotated = false;
    const bool ok = s->file.Write(line, &rotated, nullptr);
    Track(s, was_open);
    if (rotated) log_cleanup::Request(s->file.path(), s->file.config());
    if (!ok) failed.fetch_add(1, std::memory_order_relaxed);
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
  bool wake;
  {
    MutexLock l(&core_->mu);
    core_->stopping = true;
    wake = core_->TakeWaiterLocked();
  }
  if (wake) core_->wake.Signal();
  core_->thread.join();
}

std::shared_ptr<LogFile> LogFileWriter::Open(const std::string& path, const LogRotateConfig& cfg) {
  auto* slot = new LogFile::Slot{path, cfg, nullptr};
  std::shared_ptr<LogFile> f(new LogFile(core_, slot, path));
  MutexLock l(&core_->mu);
  if (core_->stopping) {
    f->closed_ = true;
    f->slot_ = nullptr;
    delete slot;
  } else {
    core_->queue.push_back(Entry{Entry::Op::kOpen, slot, {}});
  }
  return f;
}

void LogFileWriter::Flush() {
  Core& c = *core_;
  MutexLock l(&c.mu);
  if (c.stopped) return;
  const uint64_t seq = ++c.flush_asked;
  Entry e{Entry::Op::kFlush, nullptr, {}};
  e.seq = seq;
  c.queue.push_back(e);
  if (c.TakeWaiterLocked()) c.wake.Signal();
  while (c.flush_done < seq && !c.stopped) c.flushed.Wait(&c.mu);
}

void LogFileWriter::SetReporter(Reporter r) {
  MutexLock l(&core_->mu);
  core_->reporter = std::move(r);
}

uint64_t LogFileWriter::Dropped() const { return core_->dropped.load(); }
uint64_t LogFileWriter::Failed() const { return core_->failed.load(); }
size_t LogFileWriter::OpenFiles() const { return core_->open_files.load(); }
size_t LogFileWriter::PeakOpenFiles() const { return core_->peak_open_files.load(); }

LogFile::LogFile(std::shared_ptr<LogFileWriter::Core> core, Slot* slot, std::string path)
    : core_(std::move(core)), slot_(slot), path_(std::move(path)) {}

LogFile::~LogFile() { Close(); }

bool LogFile::Write(std::string_view text) {
  const LogFileWriter::TimePoint at = std::chrono::system_clock::now();
  const size_t cost = text.size() + sizeof(Entry);
  LogFileWriter::Core& c = *core_;
  bool wake = false;
  {
    MutexLock l(&c.mu);
    if (closed_ || c.stopping) return false;
    if (c.queued_bytes + cost > c.opt.max_queued_bytes) {
      c.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    Entry e{Entry::Op::kLine, slot_, at};
    e.text_at = static_cast<uint32_t>(c.queue_text.size());
    e.text_size = static_cast<uint32_t>(text.size());
    c.queue_text.append(text);
    c.queue.push_back(e);
    c.queued_bytes += cost;
    // A queue a quarter full is not left for the next tick.
    if (c.queued_bytes >= c.opt.max_queued_bytes / 4) wake = c.TakeWaiterLocked();
  }
  if (wake) c.wake.Signal();
  return true;
}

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
      c.queue.push_back(Entry{Entry::Op::kClose, slot_, {}});
    slot_ = nullptr;
  }
  delete orphan;
}

}  // namespace utility
