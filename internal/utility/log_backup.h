// Names of rotated log files: "<dir>/<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>",
// optionally followed by ".gz" once compressed.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utility {

inline constexpr std::string_view kGzSuffix = ".gz";
// Length of the time stamp inside a backup name.
inline constexpr size_t kBackupStampSize = 23;

struct LogPathParts {
  std::string dir;     // without trailing '/'; "." when the path has none
  std::string prefix;  // file name without extension, then "-"
  std::string ext;     // ".log", or "" when the name has no '.'
};

[[nodiscard]] LogPathParts SplitLogPath(const std::string& path);

// The backup name of path for a rotation at unix_ms (milliseconds since
// the epoch), in the same directory as path.
[[nodiscard]] std::string LogBackupName(const std::string& path, int64_t unix_ms);

// Reads a stamp ("2026-12-16T04-05-06.789") back. False when s is not one.
[[nodiscard]] bool ParseBackupStamp(std::string_view s, int64_t& unix_ms);

[[nodiscard]] int64_t NowUnixMs();

}  // namespace utility
