// One size-rotating log file for a single owner.
//
// Write appends one complete chunk; when it would grow a non-empty file
// past MaxSize (MB; 0 or less: 100) the file is first renamed to its
// backup name (see log_backup.h), the backup noted for the clean-up
// (log_cleanup.h), and a new one started. The caller asks for the clean-up
// of the backups when Write reports a rotation.
//
// Thread-safety: none; the owner serialises all calls. Holds at most one
// descriptor, released by Release or the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/utility/config.h"

namespace utility {

class RotatingFile {
 public:
  RotatingFile(std::string path, const LogRotateConfig& cfg);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens (creating) the file for appending unless it is open. False with
  // err set (when given) when it cannot.
  [[nodiscard]] bool Open(std::string* err);
  // Appends chunk with one write(2) (more only after a short write),
  // opening the file first when it is not open. *rotated becomes true when
  // the file was rotated before the chunk. False when the chunk could not
  // be written (err set when given).
  [[nodiscard]] bool Write(std::string_view chunk, bool* rotated, std::string* err);
  // Appends the chunks that lie back to back in data, chunk i ending at
  // ends[i], exactly as Write would one after another, but with one
  // write(2) for each run of chunks between two rotations. A run that
  // cannot be written is lost and the rest still tried. Returns the number
  // of chunks lost (err set to the last failure when given).
  [[nodiscard]] size_t WriteBatch(std::string_view data, std::span<const size_t> ends,
                                  bool* rotated, std::string* err);
  // Flushes the file to disk.
  void Sync();
  // Closes the descriptor; the next Write opens the file again.
  void Release();

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const LogRotateConfig& config() const { return cfg_; }

 private:
  // Moves the current file to a backup and starts a new one. When the
  // rename fails the current file stays in use, so no line is lost.
  [[nodiscard]] bool Rotate(std::string* err);
  // Rotates first when a chunk of len bytes would grow a non-empty file
  // past the limit. False when no file is left to write to.
  [[nodiscard]] bool MakeRoom(int64_t len, bool* rotated, std::string* err);
  // One write(2) of bytes (more only after a short write).
  [[nodiscard]] bool Append(std::string_view bytes, std::string* err);

  std::string path_;
  LogRotateConfig cfg_;
  int64_t max_bytes_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace utility
