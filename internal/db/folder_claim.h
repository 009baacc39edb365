// FolderClaim: this process's claim on its working folder, so that one
// server at a time replays and appends the folder's block-detail recovery
// file. Two servers on one file would both replay it and double its rows.
//
// The claim is flock(LOCK_EX | LOCK_NB) on <folder>/blk_detail_recovery.lock
// (created 0600 when missing and never removed: a removed lock file would
// let a newcomer lock a fresh inode beside the holder's), held while the
// object lives. The holder writes its pid into the file, for the message of
// a refused start. The kernel drops the lock with the last descriptor of
// its open file, so a process that dies in any way leaves no claim. The
// descriptor is close-on-exec, and the server starts no child processes, so
// no other process shares it.
//
// Ownership: move-only; owns the lock file's descriptor.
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
  // (without " by pid <N>" when the holder's pid cannot be read), or
  //   "[db] folder <folder> cannot be claimed: <lock>: <error text>"
  // when the lock file cannot be opened or locked.
  [[nodiscard]] static std::optional<FolderClaim> Take(const std::string& folder, Error* err);

  ~FolderClaim();
  FolderClaim(FolderClaim&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderClaim& operator=(FolderClaim&& o) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

 private:
  explicit FolderClaim(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace db
