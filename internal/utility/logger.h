// Structured JSON-line module logger over a size-rotating file writer
// (rotating_writer.h).
//
// Each line: {"level":..,"ts":..,"caller":..,"msg":..,<fields>..,"stacktrace":..}
// built in memory and handed to the writer whole, so lines from many
// threads never interleave; the writer's own thread writes them in batches
// (a caller never waits on the file, only, when the writer's queue is full,
// for room in it: no line is dropped).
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
#include "internal/utility/rotating_writer.h"

namespace utility {

enum class LogLevel : int { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// Parses "debug", "info", "warn", "error", "fatal" (any case). False on an
// unknown name.
[[nodiscard]] bool ParseLogLevel(std::string_view name, LogLevel& out);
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

// An output destination of the logger section: "stdout", "stderr" or a
// file path (created when missing, appended to). Closes what it opened.
class LogSink {
 public:
  // Null with err set when the destination cannot be opened.
  [[nodiscard]] static std::shared_ptr<LogSink> Open(const std::string& name, std::string* err);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // One write(2); errors are ignored (there is nowhere left to report them).
  void Write(std::string_view text);

 private:
  LogSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

// A line whose level, message, fields and caller are fixed, made by
// Logger::Prepare: all of it but the time is rendered once, so writing it
// costs a clock reading, two copies and the queueing. Logger::Write
// of the logger that prepared it writes the bytes Log would write for the
// same arguments at that moment. A default or disabled-level line writes
// nothing. Value type; Write may be called on one line from many threads.
class PreparedLine {
 public:
  PreparedLine() = default;

 private:
  friend class Logger;
  bool on_ = false;
  LogLevel level_ = LogLevel::Info;
  std::string head_;  // up to the opening quote of the time
  std::string tail_;  // from its closing quote to the last field
};

class Logger {
 public:
  // out may be null: lines are then dropped. Caller, stack traces and the
  // level from which stack traces are written come from s; min is the
  // lowest level written.
  Logger(std::shared_ptr<RotatingWriter> out, const LoggerSettings& s, LogLevel min);

  // Where the writer reports the lines it could not write (from its own
  // thread). Set before the logger is shared.
  void SetErrorOutputs(std::vector<std::shared_ptr<LogSink>> sinks);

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

  // The line Log(level, msg, fields, loc) writes, prepared for Write; the
  // texts are copied, so the arguments need not outlive it.
  [[nodiscard]] PreparedLine Prepare(
      LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {},
      const std::source_location& loc = std::source_location::current()) const;
  // Writes p stamped with the current time, as Log would.
  void Write(const PreparedLine& p);

  [[nodiscard]] bool Enabled(LogLevel l) const { return l >= min_; }
  void Sync();

  // Formats one line exactly as Log writes it (for tests and benchmarks).
  [[nodiscard]] std::string Format(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                     const std::source_location& loc) const;

 private:
  void AppendHead(std::string& line, LogLevel level) const;
  void AppendTail(std::string& line, std::string_view msg, std::initializer_list<LogField> fields,
                  const std::source_location& loc) const;
  [[nodiscard]] bool HasStack(LogLevel level) const;
  void AppendEnd(std::string& line, LogLevel level) const;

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

// Builds the logger of a module writing ./logs/<coin>/<module>.log (the
// directory is made with mode 0777 before the umask). Every line goes to
// that file alone: the first configured output and the file path are opened
// (created when missing) but never written; error outputs receive the
// logger's own write failures. When the logger cannot be built (no output,
// no or an unknown level, an output that cannot be opened), writes the
// process line "[gbt]<error>" and ends the process with status 1; so it
// always returns a usable pair.
LoggInit InitLogg(const LoggerSettings& settings, const LogRotateConfig& rotate,
                  std::string_view coinname, std::string_view modulename);

}  // namespace utility
