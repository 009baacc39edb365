#include "internal/utility/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/utility/log_backup.h"
#include "internal/utility/log_cleanup.h"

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
  log_cleanup::NoteBackup(backup, cfg_);
  Release();
  size_ = 0;
  return Open(err);
}

bool RotatingFile::MakeRoom(int64_t len, bool* rotated, std::string* err) {
  // An empty file is never rotated, so a chunk larger than the limit gets
  // a file of its own instead of being lost.
  if (size_ == 0 || size_ + len <= max_bytes_) return true;
  std::string rerr;
  if (Rotate(&rerr)) {
    if (rotated) *rotated = true;
  } else if (fd_ < 0) {
    if (err) *err = rerr;
    return false;
  }
  return true;
}

bool RotatingFile::Append(std::string_view bytes, std::string* err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = ErrnoText("write", path_, errno);
      return false;
    }
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RotatingFile::Write(std::string_view chunk, bool* rotated, std::string* err) {
  // A file that could not be reopened after a rotation is tried again.
  if (fd_ < 0 && !Open(err)) return false;
  if (!MakeRoom(static_cast<int64_t>(chunk.size()), rotated, err)) return false;
  return Append(chunk, err);
}

size_t RotatingFile::WriteBatch(std::string_view data, std::span<const size_t> ends,
                                bool* rotated, std::string* err) {
  size_t lost = 0;
  size_t run_start = 0, run_end = 0, run_chunks = 0;
  // Writes the run [run_start, run_end) and starts an empty one there.
  auto flush = [&] {
    if (run_chunks > 0 && (fd_ < 0 || !Append(data.substr(run_start, run_end - run_start), err)))
      lost += run_chunks;
    run_start = run_end;
    run_chunks = 0;
  };
  for (size_t end : ends) {
    // A file that could not be reopened after a rotation is tried again.
    if (run_chunks == 0 && fd_ < 0 && !Open(err)) {
      lost++;
      run_start = run_end = end;
      continue;
    }
    const int64_t len = static_cast<int64_t>(end - run_end);
    const int64_t size = size_ + static_cast<int64_t>(run_end - run_start);
    if (size > 0 && size + len > max_bytes_) {
      flush();
      if (!MakeRoom(len, rotated, err)) {
        lost++;
        run_start = run_end = end;
        continue;
      }
    }
    run_end = end;
    run_chunks++;
  }
  flush();
  return lost;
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
