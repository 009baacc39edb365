#include "internal/db/folder_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace db {

namespace {

// The pid the holder wrote, or nothing when the file holds none (the holder
// may not have written it yet, or the file is gone).
std::optional<long> HolderPid(const std::string& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const char* end = buf + n;
  const std::from_chars_result r = std::from_chars(buf, end, pid);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '\n' || pid <= 0) return std::nullopt;
  return pid;
}

void WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  // A pid that cannot be written only leaves a refused start's line
  // without it; the claim itself holds.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// flock(LOCK_EX | LOCK_NB); 0, or the errno of the refusal.
int LockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::optional<FolderClaim> FolderClaim::Take(const std::string& folder, Error* err) {
  const std::string lock = folder + "/" + kFolderClaimFile;
  const auto refuse = [&](const std::string& path, int error) {
    *err = Error("[db] folder " + folder + " cannot be claimed: " + path + ": " +
                 std::strerror(error));
    return std::nullopt;
  };
  const auto in_use = [&] {
    std::string line = "[db] folder " + folder + " is in use: " + lock + " is held";
    if (const std::optional<long> pid = HolderPid(lock)) line += " by pid " + std::to_string(*pid);
    *err = Error(line);
    return std::nullopt;
  };
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return refuse(lock, errno);
  FolderClaim claim(dir_fd, -1);
  if (const int e = LockNow(dir_fd); e != 0) {
    if (e != EWOULDBLOCK) return refuse(folder, e);
    return in_use();
  }
  claim.fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (claim.fd_ < 0) return refuse(lock, errno);
  if (const int e = LockNow(claim.fd_); e != 0) {
    if (e != EWOULDBLOCK) return refuse(lock, e);
    return in_use();
  }
  WritePid(claim.fd_);
  return claim;
}

void FolderClaim::Release() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

FolderClaim::~FolderClaim() { Release(); }

FolderClaim& FolderClaim::operator=(FolderClaim&& o) noexcept {
  if (this != &o) {
    Release();
    dir_fd_ = o.dir_fd_;
    fd_ = o.fd_;
    o.dir_fd_ = -1;
    o.fd_ = -1;
  }
  return *this;
}

}  // namespace db
