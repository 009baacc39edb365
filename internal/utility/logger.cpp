/*
 * Builds log lines as JSON objects and hands them to a RotatingWriter. A line is made of a head
 * (level), a time, a tail (caller, message, fields) and an end (stack trace, closing brace). Log
 * joins them in one go, while Prepare keeps head and tail so that Write can send the same line
 * repeatedly, adding only a new time and end. InitLogg checks the settings, opens the outputs and
 * the writer, and then builds the logger. Errors the writer reports bypass the logger and go
 * straight to LogSink descriptors.
 */
#include "internal/utility/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "internal/utility/json.h"
#include "internal/utility/log_mute.h"
#include "internal/utility/proclog.h"
#include "internal/utility/stack_trace.h"

namespace utility {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room. It
  // writes no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Longest time stamp text: "2026-12-16T04:05:06.789+0000".
constexpr size_t kTimestampMax = 32;

// Writes now as "2026-12-16T04:05:06.789+0000" (local time; "Z" for a zero
// offset) to out, at most kTimestampMax bytes; returns the length. The part
// up to the seconds is cached per thread, so most lines skip localtime_r
// and its global lock.
size_t FormatTimestamp(char* out, const struct timespec& now) {
  struct Cache {
    time_t sec = -1;
    char date[20];  // "2026-12-16T04:05:06"
    char zone[6];   // "+0000" or "Z"
    size_t zone_len = 0;
  };
  thread_local Cache c;
  // A new second refreshes the zone along with the date, so a daylight-saving change shows up at
  // once.
  if (now.tv_sec != c.sec) {
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    strftime(c.date, sizeof c.date, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      // Two bytes, to take the terminator that strlen needs below.
      std::memcpy(c.zone, "Z", 2);
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is taken first, as a negative remainder would spoil the digits. An offset of
      // 19800 s is 330 minutes: 330 / 600 = 0, 330 / 60 = 5, 30 / 10 = 3, 330 % 10 = 0, giving
      // "+0530".
      if (off < 0) off = -off;
      int minutes = static_cast<int>(off / 60);
      c.zone[0] = sign;
      c.zone[1] = static_cast<char>('0' + (minutes / 600) % 10);
      c.zone[2] = static_cast<char>('0' + (minutes / 60) % 10);
      c.zone[3] = static_cast<char>('0' + (minutes % 60) / 10);
      c.zone[4] = static_cast<char>('0' + minutes % 10);
      c.zone[5] = '\0';
    }
    c.zone_len = std::strlen(c.zone);
    c.sec = now.tv_sec;
  }
  // 19 characters without the terminator; with ".789" and a five-character zone the text is 28
  // bytes, within kTimestampMax.
  constexpr size_t kDate = sizeof c.date - 1;
  std::memcpy(out, c.date, kDate);
  const int ms = static_cast<int>(now.tv_nsec / 1000000);
  out[kDate] = '.';
  out[kDate + 1] = static_cast<char>('0' + ms / 100);
  out[kDate + 2] = static_cast<char>('0' + ms / 10 % 10);
  out[kDate + 3] = static_cast<char>('0' + ms % 10);
  std::memcpy(out + kDate + 4, c.zone, c.zone_len);
  return kDate + 4 + c.zone_len;
}

void AppendTimestamp(std::string& out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char buf[kTimestampMax];
  out.append(buf, FormatTimestamp(buf, now));
}

// "<last directory>/<file>:<line>" of a source path.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  // "/src/utility/logger.cpp" becomes "utility/logger.cpp"; a path with fewer than two slashes
  // stays whole. The last > 0 test keeps last - 1 from wrapping round to a search of the whole
  // string.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  out.append(f);
  out.push_back(':');
  AppendUint(out, loc.line());
}

// Starts with a comma because "msg" always comes before the fields. Keys are not compared, so a
// repeated key appears twice in the line.
void AppendField(std::string& out, const LogField& f) {
  out.push_back(',');
  json::AppendString(out, f.key);
  out.push_back(':');
  switch (f.kind) {
    case LogField::Kind::Str:
      json::AppendString(out, f.s);
      break;
    case LogField::Kind::Int:
      AppendInt(out, f.i);
      break;
    case LogField::Kind::Uint:
      AppendUint(out, f.u);
      break;
    case LogField::Kind::Double:
      // A line is never dropped for its value: non-finite numbers go in
      // as text.
      if (!json::AppendDouble(out, f.d))
        out.append(f.d != f.d ? "\"NaN\"" : f.d > 0 ? "\"+Inf\"" : "\"-Inf\"");
      break;
    case LogField::Kind::Bool:
      out.append(f.b ? "true" : "false");
      break;
  }
}

}  // namespace

// Leaves out untouched when the name matches no level.
bool ParseLogLevel(std::string_view name, LogLevel& out) {
  static constexpr struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"debug", LogLevel::Debug},
                 {"info", LogLevel::Info},
                 {"warn", LogLevel::Warn},
                 {"error", LogLevel::Error},
                 {"fatal", LogLevel::Fatal}};
  for (const auto& l : kLevels) {
    if (EqualFold(name, l.name)) {
      out = l.level;
      return true;
    }
  }
  return false;
}

const char* LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fatal:
      return "fatal";
  }
  return "unknown";
}

// The two standard streams are borrowed and stay open when the sink goes; an opened file is owned
// and closed with it. O_APPEND puts each write at the file's current end, even if another
// descriptor has made it grow.
std::shared_ptr<LogSink> LogSink::Open(const std::string& name, std::string* err) {
  if (name == "stdout") return std::shared_ptr<LogSink>(new LogSink(STDOUT_FILENO, false));
  if (name == "stderr") return std::shared_ptr<LogSink>(new LogSink(STDERR_FILENO, false));
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (err) *err = "couldn't open sink \"" + name + "\": " + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<LogSink>(new LogSink(fd, true));
}

LogSink::~LogSink() {
  if (owned_) ::close(fd_);
}

void LogSink::Write(std::string_view text) {
  // A write may take only part of the text, so the rest is tried again. An error other than EINTR
  // gives up the remainder without a word to the caller.
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(std::shared_ptr<RotatingWriter> out, const LoggerSettings& s, LogLevel min)
    : out_(std::move(out)),
      min_(min),
      caller_(!s.DisableCaller),
      stacktrace_(!s.DisableStacktrace),
      stack_from_(s.Development ? LogLevel::Warn : LogLevel::Error) {}

// Leaves the "ts" string open: the time must follow directly, and AppendTail writes the closing
// quote.
void Logger::AppendHead(std::string& line, LogLevel level) const {
  line.append("{\"level\":\"");
  line.append(LogLevelName(level));
  line.append("\",\"ts\":\"");
}

void Logger::AppendTail(std::string& line, std::string_view msg,
                        std::initializer_list<LogField> fields,
                        const std::source_location& loc) const {
  line.push_back('"');
  if (caller_) {
    line.append(",\"caller\":\"");
    AppendCaller(line, loc);
    line.push_back('"');
  }
  line.append(",\"msg\":");
  json::AppendString(line, msg);
  for (const auto& f : fields) AppendField(line, f);
}

bool Logger::HasStack(LogLevel level) const { return stacktrace_ && level >= stack_from_; }

// The stack is taken here, so a prepared line shows the stack of its Write, not of its Prepare.
void Logger::AppendEnd(std::string& line, LogLevel level) const {
  if (HasStack(level)) {
    line.append(",\"stacktrace\":");
    json::AppendString(line, StackTrace());
  }
  line.append("}\n");
}

std::string Logger::Format(LogLevel level, std::string_view msg,
                           std::initializer_list<LogField> fields,
                           const std::source_location& loc) const {
  std::string line;
  line.reserve(160 + msg.size() + fields.size() * 32);
  AppendHead(line, level);
  AppendTimestamp(line);
  AppendTail(line, msg, fields, loc);
  AppendEnd(line, level);
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields,
                 const std::source_location& loc) {
  // Tested before Format, so a line that is not wanted costs no formatting or stack trace. Fatal
  // lines pass a mute.
  if (!Enabled(level) || !out_ || (level < LogLevel::Fatal && LogMute::Active())) return;
  // The line is built outside any lock; the writer only queues it.
  (void)out_->Write(Format(level, msg, fields, loc));  // a closed writer drops it
}

// Level, caller and fields are fixed here. A line below the minimum level returns before on_ is
// set, and Write skips it.
PreparedLine Logger::Prepare(LogLevel level, std::string_view msg,
                             std::initializer_list<LogField> fields,
                             const std::source_location& loc) const {
  PreparedLine p;
  if (!Enabled(level)) return p;
  p.on_ = true;
  p.level_ = level;
  AppendHead(p.head_, level);
  AppendTail(p.tail_, msg, fields, loc);
  return p;
}

void Logger::Write(const PreparedLine& p) {
  // The mute is checked at each Write, not in Prepare, so a line prepared under a mute can still
  // be logged later.
  if (!p.on_ || !out_ || (p.level_ < LogLevel::Fatal && LogMute::Active())) return;
  std::string line;
  // The 2 is for "}\n"; a stack trace makes the string grow beyond this.
  line.reserve(p.head_.size() + kTimestampMax + p.tail_.size() + 2);
  line.append(p.head_);
  AppendTimestamp(line);
  line.append(p.tail_);
  AppendEnd(line, p.level_);
  (void)out_->Write(line);  // a closed writer drops it
}

void Logger::SetErrorOutputs(std::vector<std::shared_ptr<LogSink>> sinks) {
  if (!out_ || sinks.empty()) return;
  // The callback owns the sinks, which keeps their descriptors open as long as the writer holds
  // it. It writes to them directly, so a failed write does not queue another line on the same
  // writer.
  out_->SetErrorReporter([sinks = std::move(sinks)](const std::string& err) {
    std::string report;
    AppendTimestamp(report);
    report.append(" write error: ");
    report.append(err);
    report.push_back('\n');
    for (const auto& s : sinks) s->Write(report);
  });
}

void Logger::Fatal(std::string_view msg, std::initializer_list<LogField> fields,
                   const std::source_location& loc) {
  Log(LogLevel::Fatal, msg, fields, loc);
  // The line is only queued so far; Sync must come before the exit.
  Sync();
  ExitProcess(1);
}

void Logger::Sync() {
  if (out_) out_->Sync();
}

LoggInit InitLogg(const LoggerSettings& settings, const LogRotateConfig& rotate,
                  std::string_view coinname, std::string_view modulename) {
  // The steps below rely on fail not returning: Outputs.front() needs a non-empty list, and min is
  // set only by a successful parse.
  auto fail = [](const std::string& err) { ProcessLineFatal("[gbt]" + err); };

  std::string dir = "logs/" + std::string(coinname);
  std::error_code ec;
  // The error_code form does not throw; if the folder is missing, opening path below fails and
  // reports it.
  std::filesystem::create_directories(dir, ec);  // a failure shows up below

  std::string path = "./logs/" + std::string(coinname) + "/" + std::string(modulename) + ".log";

  // A logger with no output would run blind.
  if (settings.Outputs.empty()) fail("no log outputs configured: at least one is required");

  LogLevel min;
  if (settings.Level.empty()) fail("missing level");
  if (!ParseLogLevel(settings.Level, min)) fail("unrecognized level: \"" + settings.Level + "\"");

  // Every line goes to the rotating file alone; the configured first output
  // and the file path are opened (and so created) but not written to.
  std::string err;
  for (const std::string& name : {settings.Outputs.front(), path}) {
    // The sink is a temporary, so a file opened here is closed again at once. Outputs after the
    // first are not looked at.
    if (!LogSink::Open(name, &err)) fail(err);
  }
  std::vector<std::shared_ptr<LogSink>> error_outputs;
  for (const std::string& name : settings.ErrorOutputs) {
    auto sink = LogSink::Open(name, &err);
    if (!sink) fail(err);
    error_outputs.push_back(std::move(sink));
  }

  // Opened before the logger exists, so a failure here ends in fail rather than in the error
  // outputs. The logger and the caller share the writer.
  auto writer = std::make_shared<RotatingWriter>(path, rotate);
  if (!writer->Open(&err)) fail(err);
  auto logger = std::make_shared<Logger>(writer, settings, min);
  logger->SetErrorOutputs(std::move(error_outputs));
  return {std::move(logger), std::move(writer)};
}

}  // namespace utility
