// FolderClaim: this process's claim on its working folder, so that one
// server at a time replays and appends the folder's block-detail recovery
// file. Two servers on one file would both replay it and double its rows.
//
// The claim is flock(LOCK_EX | LOCK_NB) on the folder itself, through a
// descriptor of the directory: nothing in the folder can be deleted or
// replaced to let a second claim through. The holder also locks
// <folder>/blk_detail_recovery.lock (created 0600 when missing, never
// removed), which keeps out a server of a build that locks only that file,
// and writes its pid there for the message of a refused start. Both locks
// are held while the object lives. The kernel drops a lock with the last
// descriptor of its open file, so a process that dies in any way leaves no
// claim. The descriptors are close-on-exec, and the server starts no child
// processes, so no other process shares them.
//
// Ownership: move-only; owns both descriptors.
// Thread-safety: none; the entry takes the claim before any task starts.
#pragma once

#include <optional>
#include <string>

#include "internal/db/error.h"

namespace db {

// Name of the lock file in the claimed folder.
inline constexpr const char* kFolderClaimFile = "blk_detail_recovery.lock";

class FolderClaim {
 public:
  // Claims folder (an absolute path). Nothing when it cannot be claimed;
  // *err then holds the line that says why:
  //   "[db] folder <folder> is in use: <lock> is held by pid <N>"
  // (without " by pid <N>" when the holder's pid cannot be read, its lock
  // file deleted say), or
  //   "[db] folder <folder> cannot be claimed: <path>: <error text>"
  // when the folder or the lock file cannot be opened or locked.
  [[nodiscard]] static std::optional<FolderClaim> Take(const std::string& folder, Error* err);

  ~FolderClaim();
  FolderClaim(FolderClaim&& o) noexcept : dir_fd_(o.dir_fd_), fd_(o.fd_) {
    o.dir_fd_ = -1;
    o.fd_ = -1;
  }
  FolderClaim& operator=(FolderClaim&& o) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

 private:
  FolderClaim(int dir_fd, int fd) : dir_fd_(dir_fd), fd_(fd) {}
  void Release();

  int dir_fd_ = -1;  // the folder
  int fd_ = -1;      // its lock file
};

}  // namespace db
