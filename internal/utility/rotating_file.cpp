#include "internal/utility/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/utility/log_backup.h"

namespace utility {

namespace {

constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kDefaultMaxMegabytes = 100;

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, const LogRotateConfig& cfg)
    : path_(std::move(path)),
      cfg_(cfg),
      max_bytes_((cfg.MaxSize > 0 ? cfg.MaxSize : kDefaultMaxMegabytes) * kMegabyte) {}

RotatingFile::~RotatingFile() { Release(); }

bool RotatingFile::Open(std::string* err) {
  if (fd_ >= 0) return true;
  int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f < 0) {
    if (err) *err = ErrnoText("open", path_, errno);
    return false;
  }
  struct stat st;
  size_ = ::fstat(f, &st) == 0 ? st.st_size : 0;
  fd_ = f;
  return true;
}

bool RotatingFile::Rotate(std::string* err) {
  int64_t ms = NowUnixMs();
  std::string backup = LogBackupName(path_, ms);
  // Two rotations within one millisecond must not overwrite a backup.
  while (Exists(backup) || Exists(backup + std::string(kGzSuffix)))
    backup = LogBackupName(path_, ++ms);
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    if (err) *err = ErrnoText("rename", path_, errno);
    return false;
  }
  Release();
  size_ = 0;
  return Open(err);
}

bool RotatingFile::Write(std::string_view chunk, bool* rotated, std::string* err) {
  // A file that could not be reopened after a rotation is tried again.
  if (fd_ < 0 && !Open(err)) return false;
  int64_t len = static_cast<int64_t>(chunk.size());
  // An empty file is never rotated, so a chunk larger than the limit gets
  // a file of its own instead of being lost.
  if (size_ > 0 && size_ + len > max_bytes_) {
    std::string rerr;
    if (Rotate(&rerr)) {
      if (rotated) *rotated = true;
    } else if (fd_ < 0) {
      if (err) *err = rerr;
      return false;
    }
  }
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = ErrnoText("write", path_, errno);
      return false;
    }
    size_ += n;
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RotatingFile::Sync() {
  if (fd_ >= 0) ::fdatasync(fd_);
}

void RotatingFile::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace utility
