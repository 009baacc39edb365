// Structured JSON-line module logger and its size-rotating file writer.
//
// Each line: {"level":..,"ts":..,"caller":..,"msg":..,<fields>..,"stacktrace":..}
// built in memory and handed to the writer with one write, so lines from
// many threads never interleave and a line costs one syscall, not one per
// field.
//
// Thread-safety: Logger and RotatingWriter are safe for concurrent use.
// Both stay valid objects after Close/Sync; a writer that was closed drops
// later lines. Held by shared_ptr so tasks that outlive the stop sequence
// never touch freed memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utility/config.h"

namespace utility {

enum class LogLevel : int { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// Parses "debug", "info", "warn", "error", "fatal" (any case). False on an
// unknown name.
bool ParseLogLevel(std::string_view name, LogLevel& out);
const char* LogLevelName(LogLevel l);

// One named value of a log line. Non-owning: the key and text must outlive
// the logging call (they always do for call-site temporaries).
struct LogField {
  enum class Kind : uint8_t { Str, Int, Uint, Double, Bool };
  std::string_view key;
  Kind kind;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;

  LogField(std::string_view k, std::string_view v) : key(k), kind(Kind::Str), s(v) {}
  LogField(std::string_view k, const char* v) : key(k), kind(Kind::Str), s(v ? v : "") {}
  LogField(std::string_view k, const std::string& v) : key(k), kind(Kind::Str), s(v) {}
  LogField(std::string_view k, int v) : key(k), kind(Kind::Int), i(v) {}
  LogField(std::string_view k, long v) : key(k), kind(Kind::Int), i(v) {}
  LogField(std::string_view k, long long v) : key(k), kind(Kind::Int), i(v) {}
  LogField(std::string_view k, unsigned v) : key(k), kind(Kind::Uint), u(v) {}
  LogField(std::string_view k, unsigned long v) : key(k), kind(Kind::Uint), u(v) {}
  LogField(std::string_view k, unsigned long long v) : key(k), kind(Kind::Uint), u(v) {}
  LogField(std::string_view k, double v) : key(k), kind(Kind::Double), d(v) {}
  LogField(std::string_view k, bool v) : key(k), kind(Kind::Bool), b(v) {}
};

// Size-rotating log file (see logrotate settings). Write appends one
// complete chunk; when it would grow the file past MaxSize the file is
// renamed to "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm>.log" and a new one
// started; old backups beyond MaxBackups / older than MaxAge days are
// removed and, with Compress, gzip-compressed (".gz"). Compression and
// clean-up run on a background thread so a write never waits for gzip.
class RotatingWriter {
 public:
  RotatingWriter(std::string path, const LogRotateConfig& cfg);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens (creating) the file. False with err set when it cannot.
  bool Open(std::string* err);
  // Returns false when the chunk could not be written (closed, I/O error).
  bool Write(std::string_view chunk);
  void Sync();
  // Closes the file; later writes are dropped. Idempotent.
  void Close();
  const std::string& path() const { return path_; }

  // Implementation detail, exposed for tests: the backup name for a given
  // rotation time in milliseconds since the epoch.
  static std::string BackupName(const std::string& path, int64_t unix_ms);

 private:
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

class Logger {
 public:
  Logger(std::shared_ptr<RotatingWriter> out, const LoggerSettings& s, LogLevel min);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
           const std::source_location& loc);

  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {},
             const std::source_location& loc = std::source_location::current()) {
    Log(LogLevel::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {},
            const std::source_location& loc = std::source_location::current()) {
    Log(LogLevel::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {},
            const std::source_location& loc = std::source_location::current()) {
    Log(LogLevel::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {},
             const std::source_location& loc = std::source_location::current()) {
    Log(LogLevel::Error, msg, fields, loc);
  }
  // Writes the line, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<LogField> fields = {},
                          const std::source_location& loc = std::source_location::current());

  bool Enabled(LogLevel l) const { return l >= min_; }
  void Sync();

  // Formats one line exactly as Log writes it (for tests and benchmarks).
  std::string Format(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                     const std::source_location& loc) const;

 private:
  std::shared_ptr<RotatingWriter> out_;
  LogLevel min_;
  bool caller_ = true;
  bool stacktrace_ = true;
  LogLevel stack_from_ = LogLevel::Error;
};

struct LoggInit {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<RotatingWriter> writer;
};

// Builds the logger of a module writing ./logs/<coin>/<module>.log. When the
// logger cannot be built, writes the process line "[gbt]<error>" and ends
// the process with status 1; so it always returns a usable pair.
LoggInit InitLogg(const LoggerSettings& settings, const LogRotateConfig& rotate,
                  std::string_view coinname, std::string_view modulename);

}  // namespace utility
