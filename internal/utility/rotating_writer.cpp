#include "internal/utility/rotating_writer.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/utility/log_backup.h"
#include "internal/utility/log_cleanup.h"
#include "internal/utility/mutex.h"
#include "internal/utility/rotating_file.h"

namespace utility {

// Lock order: mu before file_mu (Open alone holds both); the thread holds
// one at a time.
struct RotatingWriter::Impl {
  // How long the thread lets lines gather after the first of a batch.
  static constexpr std::chrono::milliseconds kGather{1};

  Impl(const std::string& path, const LogRotateConfig& cfg, size_t max_queued_bytes)
      : max_queued(std::max<size_t>(max_queued_bytes, 1)), file(path, cfg) {
    // Room for a full queue from the start: a growing buffer would be
    // copied under the lock, on a caller's time. Pages are touched only as
    // lines fill them.
    MutexLock l(&mu);
    queued.reserve(max_queued);
  }

  const size_t max_queued;
  const pid_t pid = ::getpid();  // the process whose thread writes

  Mutex mu;
  CondVar work;  // the thread waits for chunks or Close
  CondVar room;  // writers wait for the queue to empty
  CondVar done;  // Flush waits for written to catch up
  std::string queued GUARDED_BY(mu);          // chunks back to back
  std::vector<size_t> ends GUARDED_BY(mu);    // end offset of each
  uint64_t accepted GUARDED_BY(mu) = 0;       // chunks queued so far
  uint64_t written GUARDED_BY(mu) = 0;        // chunks the thread is done with
  bool closed GUARDED_BY(mu) = false;
  bool idle GUARDED_BY(mu) = false;  // the thread sleeps until a chunk comes
  int waiting GUARDED_BY(mu) = 0;    // callers waiting for room or a flush
  bool per_write GUARDED_BY(mu) = false;
  std::function<void(const std::string&)> report GUARDED_BY(mu);

  Mutex file_mu ACQUIRED_AFTER(mu);
  RotatingFile file GUARDED_BY(file_mu);

  Mutex thread_mu;
  std::thread thread GUARDED_BY(thread_mu);

  bool Queue(std::string_view chunk) LOCKS_EXCLUDED(mu) {
    MutexLock l(&mu);
    // A chunk larger than the whole queue goes in alone.
    while (!closed && !queued.empty() && queued.size() + chunk.size() > max_queued) {
      waiting++;
      work.Signal();  // no more gathering: the queue is full
      room.Wait(&mu);
      waiting--;
    }
    if (closed) return false;
    // Only a thread that sleeps on an empty queue needs waking; while it
    // gathers or writes, the line simply joins the next batch.
    if (idle) {
      idle = false;
      work.Signal();
    }
    queued.append(chunk);
    ends.push_back(queued.size());
    accepted++;
    return true;
  }

  void Flush() LOCKS_EXCLUDED(mu) {
    // A forked child has no writer thread to wait for.
    if (::getpid() != pid) return;
    MutexLock l(&mu);
    const uint64_t target = accepted;
    if (written >= target) return;
    waiting++;
    work.Signal();
    while (written < target) done.Wait(&mu);
    waiting--;
  }

  // Waits for a first chunk, then lets more gather for a moment so that one
  // write carries many. False once closed with nothing left to write.
  bool AwaitBatch() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (queued.empty() && !closed) {
      idle = true;
      work.Wait(&mu);
    }
    idle = false;
    if (queued.empty()) return false;
    const auto until = std::chrono::steady_clock::now() + kGather;
    while (!closed && waiting == 0 && queued.size() < max_queued / 2)
      if (!work.WaitUntil(&mu, until)) break;
    return true;
  }

  void Run() LOCKS_EXCLUDED(mu, file_mu) {
    std::string batch;
    batch.reserve(max_queued);  // handed to the callers at the first swap
    std::vector<size_t> batch_ends;
    // The most each buffer has held since its pages were last given back;
    // they travel with the buffers.
    size_t batch_touched = 0, queued_touched = 0;
    for (;;) {
      uint64_t upto;
      bool release;
      std::function<void(const std::string&)> reporter;
      {
        MutexLock l(&mu);
        if (!AwaitBatch()) return;  // closed, and everything is written
        // Swapping hands the last batch's buffers back, capacity kept.
        batch.swap(queued);
        batch_ends.swap(ends);
        std::swap(batch_touched, queued_touched);
        upto = accepted;
        release = per_write;
        reporter = report;
        room.SignalAll();
      }
      batch_touched = std::max(batch_touched, batch.size());
      WriteBatch(batch, batch_ends, release, reporter);
      batch.clear();
      batch_ends.clear();
      bool drained;
      {
        MutexLock l(&mu);
        written = upto;
        done.SignalAll();
        drained = queued.empty();
      }
      if (drained) GiveBackTouched(batch, batch_ends, batch_touched, queued_touched);
    }
  }

  // Once the writer has caught up, both buffers give back the pages a
  // burst touched: the thread's own, then the empty queue's, swapped in.
  void GiveBackTouched(std::string& batch, std::vector<size_t>& batch_ends, size_t& batch_touched,
                       size_t& queued_touched) LOCKS_EXCLUDED(mu) {
    if (batch_touched > kKeepTouched) {
      GiveBackPages(batch, batch_ends);
      batch_touched = 0;
    }
    if (queued_touched <= kKeepTouched) return;
    {
      MutexLock l(&mu);
      if (!queued.empty()) return;
      batch.swap(queued);
      batch_ends.swap(ends);
      std::swap(batch_touched, queued_touched);
    }
    GiveBackPages(batch, batch_ends);
    batch_touched = 0;
  }

  // A burst (the authorizations of thousands of miners) touches pages of
  // the reserved queue that would otherwise stay resident for good.
  static constexpr size_t kKeepTouched = 64u << 10;

  // Returns the whole pages of [data, data + size) to the system; they
  // come back zeroed when next written.
  static void GiveBackPages(const void* data, size_t size) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = (at + page - 1) / page * page;
    const uintptr_t to = (at + size) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

  // The same for an empty string and vector, capacity kept; the string's
  // first byte holds its terminator.
  static void GiveBackPages(std::string& text, std::vector<size_t>& offsets) {
    GiveBackPages(text.data() + 1, text.capacity());
    GiveBackPages(offsets.data(), offsets.capacity() * sizeof(size_t));
  }

  void WriteBatch(std::string_view batch, const std::vector<size_t>& batch_ends, bool release,
                  const std::function<void(const std::string&)>& reporter) LOCKS_EXCLUDED(file_mu) {
    bool rotated = false;
    std::string err;
    size_t lost;
    {
      MutexLock f(&file_mu);
      lost = file.WriteBatch(batch, batch_ends, &rotated, &err);
      if (release) file.Release();
    }
    // The file's settings are fixed at construction: read without the lock.
    if (rotated) log_cleanup::Request(UNGUARDED_READ(file).path(), UNGUARDED_READ(file).config());
    if (lost > 0 && reporter && !err.empty()) reporter(err);
  }
};

namespace {

// Every live writer, for the flush at exit.
struct Registry {
  Mutex mu;
  std::vector<RotatingWriter::Impl*> all GUARDED_BY(mu);
};

Registry& Writers() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: writers may outlive exit
    // The lock is held across fork(), so the child finds it free.
    pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Writers().mu.Lock(); },
                   []() NO_THREAD_SAFETY_ANALYSIS { Writers().mu.Unlock(); },
                   []() NO_THREAD_SAFETY_ANALYSIS { Writers().mu.Unlock(); });
    std::atexit(&RotatingWriter::FlushAll);
    return reg;
  }();
  return *r;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, const LogRotateConfig& cfg,
                               size_t max_queued_bytes)
    : path_(std::move(path)), impl_(std::make_unique<Impl>(path_, cfg, max_queued_bytes)) {
  {
    MutexLock t(&impl_->thread_mu);
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  }
  Registry& reg = Writers();
  MutexLock l(&reg.mu);
  reg.all.push_back(impl_.get());
}

RotatingWriter::~RotatingWriter() {
  {
    Registry& reg = Writers();
    MutexLock l(&reg.mu);
    std::erase(reg.all, impl_.get());
  }
  Close();
}

void RotatingWriter::SetOpenPerWrite(bool on) {
  MutexLock l(&impl_->mu);
  impl_->per_write = on;
}

void RotatingWriter::SetErrorReporter(std::function<void(const std::string&)> report) {
  MutexLock l(&impl_->mu);
  impl_->report = std::move(report);
}

bool RotatingWriter::Open(std::string* err) {
  {
    MutexLock l(&impl_->mu);
    if (impl_->closed) {
      if (err) *err = "open " + path_ + ": writer closed";
      return false;
    }
    MutexLock f(&impl_->file_mu);
    if (impl_->file.is_open()) return true;
    if (!impl_->file.Open(err)) return false;
    if (impl_->per_write) impl_->file.Release();
  }
  // Backups left by an earlier run are cleaned up and compressed too.
  log_cleanup::Request(path_, UNGUARDED_READ(impl_->file).config());
  return true;
}

bool RotatingWriter::Write(std::string_view chunk) { return impl_->Queue(chunk); }

void RotatingWriter::Flush() { impl_->Flush(); }

void RotatingWriter::Sync() {
  impl_->Flush();
  MutexLock f(&impl_->file_mu);
  impl_->file.Sync();
}

void RotatingWriter::Close() {
  {
    MutexLock l(&impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      impl_->work.Signal();
    }
  }
  {
    MutexLock t(&impl_->thread_mu);
    if (impl_->thread.joinable()) impl_->thread.join();
  }
  MutexLock f(&impl_->file_mu);
  impl_->file.Release();
}

void RotatingWriter::FlushAll() {
  Registry& reg = Writers();
  MutexLock l(&reg.mu);
  for (Impl* w : reg.all) w->Flush();
}

std::string RotatingWriter::BackupName(const std::string& path, int64_t unix_ms) {
  return LogBackupName(path, unix_ms);
}

void RotatingWriter::WaitIdle() {
  // Rotations of lines still queued ask for their clean-up first.
  FlushAll();
  log_cleanup::WaitIdle();
}

}  // namespace utility
