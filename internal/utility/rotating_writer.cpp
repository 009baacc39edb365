#include "internal/utility/rotating_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "internal/utility/log_backup.h"
#include "internal/utility/log_cleanup.h"
#include "internal/utility/log_file_writer.h"
#include "internal/utility/mutex.h"
#include "internal/utility/rotating_file.h"

namespace utility {

namespace {

LogFileWriter::Options ModuleLogOptions(size_t max_queued_bytes) {
  LogFileWriter::Options o;
  o.max_open_files = 1;
  o.max_queued_bytes = std::max<size_t>(max_queued_bytes, 1);
  o.idle_release = std::chrono::milliseconds(0);  // held open
  o.block_when_full = true;
  return o;
}

}  // namespace

struct RotatingWriter::Impl {
  Impl(const LogRotateConfig& c, size_t max_queued_bytes)
      : cfg(c), writer(ModuleLogOptions(max_queued_bytes)) {}

  // Waits for the writer's thread, which a forked child does not have.
  void Flush() {
    if (::getpid() == pid) writer.Flush();
  }

  const LogRotateConfig cfg;
  const pid_t pid = ::getpid();  // the process whose thread writes
  LogFileWriter writer;
  Mutex mu;
  std::shared_ptr<LogFile> handle GUARDED_BY(mu);  // set by Open, kept
  bool closed GUARDED_BY(mu) = false;
  // The handle, for Write without the lock.
  std::atomic<LogFile*> file NOT_GUARDED("atomic"){nullptr};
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
    : path_(std::move(path)), impl_(std::make_unique<Impl>(cfg, max_queued_bytes)) {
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

void RotatingWriter::SetErrorReporter(std::function<void(const std::string&)> report) {
  if (!report) return;
  impl_->writer.SetReporter([report = std::move(report)](const LogFileWriter::Report& r) {
    if (!r.write_error.empty()) report(r.write_error);
  });
}

bool RotatingWriter::Open(std::string* err) {
  Impl& m = *impl_;
  MutexLock l(&m.mu);
  if (m.closed) {
    if (err) *err = "open " + path_ + ": writer closed";
    return false;
  }
  if (m.handle) return true;
  // Opened here for the caller to learn why it cannot be, then by the
  // writer's thread, which also asks for the clean-up of the backups an
  // earlier run left.
  RotatingFile probe(path_, m.cfg);
  if (!probe.Open(err)) return false;
  m.handle = m.writer.Open(path_, m.cfg);
  m.file.store(m.handle.get(), std::memory_order_release);
  return true;
}

bool RotatingWriter::Write(std::string_view chunk) {
  LogFile* f = impl_->file.load(std::memory_order_acquire);
  return f != nullptr && f->Write(chunk);
}

void RotatingWriter::Flush() { impl_->Flush(); }

void RotatingWriter::Sync() {
  LogFile* f = impl_->file.load(std::memory_order_acquire);
  if (f == nullptr || ::getpid() != impl_->pid)
    impl_->Flush();
  else
    f->Sync();
}

void RotatingWriter::Close() {
  LogFile* f;
  {
    MutexLock l(&impl_->mu);
    impl_->closed = true;
    f = impl_->handle.get();
  }
  if (f != nullptr) f->Close();
  impl_->Flush();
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
