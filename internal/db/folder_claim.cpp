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
// may not have written it yet).
std::optional<long> HolderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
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

}  // namespace

std::optional<FolderClaim> FolderClaim::Take(const std::string& folder, Error* err) {
  const std::string lock = folder + "/" + kFolderClaimFile;
  const auto refuse = [&](std::string_view why) {
    *err = Error("[db] folder " + folder + " cannot be claimed: " + lock + ": " + std::string(why));
    return std::nullopt;
  };
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(std::strerror(errno));
  FolderClaim claim(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return refuse(std::strerror(errno));
    std::string line = "[db] folder " + folder + " is in use: " + lock + " is held";
    if (const std::optional<long> pid = HolderPid(fd)) line += " by pid " + std::to_string(*pid);
    *err = Error(line);
    return std::nullopt;
  }
  WritePid(fd);
  return claim;
}

FolderClaim::~FolderClaim() {
  if (fd_ >= 0) ::close(fd_);
}

FolderClaim& FolderClaim::operator=(FolderClaim&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

}  // namespace db
