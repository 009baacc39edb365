#include "internal/utility/rotating_writer.h"

#include "internal/utility/log_backup.h"
#include "internal/utility/log_cleanup.h"
#include "internal/utility/mutex.h"
#include "internal/utility/rotating_file.h"

namespace utility {

struct RotatingWriter::Impl {
  Impl(const std::string& path, const LogRotateConfig& cfg) : file(path, cfg) {}

  Mutex mu;
  RotatingFile file GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool per_write GUARDED_BY(mu) = false;

  // Releases the descriptor after a write in open-per-write mode.
  void ReleaseLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (per_write) file.Release();
  }
};

RotatingWriter::RotatingWriter(std::string path, const LogRotateConfig& cfg)
    : path_(std::move(path)), impl_(std::make_unique<Impl>(path_, cfg)) {}

RotatingWriter::~RotatingWriter() { Close(); }

void RotatingWriter::SetOpenPerWrite(bool on) {
  MutexLock l(&impl_->mu);
  impl_->per_write = on;
}

bool RotatingWriter::Open(std::string* err) {
  {
    MutexLock l(&impl_->mu);
    if (impl_->closed) {
      if (err) *err = "open " + path_ + ": writer closed";
      return false;
    }
    if (impl_->file.is_open()) return true;
    if (!impl_->file.Open(err)) return false;
    impl_->ReleaseLocked();
  }
  // Backups left by an earlier run are cleaned up and compressed too. The
  // file's settings are fixed at construction: read without the lock.
  log_cleanup::Request(path_, UNGUARDED_READ(impl_->file).config());
  return true;
}

bool RotatingWriter::Write(std::string_view chunk, std::string* err) {
  bool rotated = false;
  bool ok;
  {
    MutexLock l(&impl_->mu);
    if (impl_->closed) return false;
    ok = impl_->file.Write(chunk, &rotated, err);
    impl_->ReleaseLocked();
  }
  if (rotated) log_cleanup::Request(path_, UNGUARDED_READ(impl_->file).config());
  return ok;
}

void RotatingWriter::Sync() {
  MutexLock l(&impl_->mu);
  impl_->file.Sync();
}

void RotatingWriter::Close() {
  MutexLock l(&impl_->mu);
  impl_->closed = true;
  impl_->file.Release();
}

std::string RotatingWriter::BackupName(const std::string& path, int64_t unix_ms) {
  return LogBackupName(path, unix_ms);
}

void RotatingWriter::WaitIdle() { log_cleanup::WaitIdle(); }

}  // namespace utility
