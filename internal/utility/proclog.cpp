/*
 * Formats each line whole in memory and writes it straight to the descriptor, past stdio's
 * buffers. ProcessLine and ProcessLineFatal share one writer, but the fatal one skips the LogMute
 * check. The fatal path ends in ExitProcess, which drains the log writers before the process goes.
 */
#include "internal/utility/proclog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/utility/log_cleanup.h"
#include "internal/utility/log_mute.h"
#include "internal/utility/rotating_writer.h"

namespace utility {

namespace {
// A short write resumes at the first unsent byte; an error other than EINTR drops the rest without
// a report.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteProcessLine(std::string_view text) {
  std::string line = ProcessLinePrefix();
  line.append(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}
}  // namespace

std::string ProcessLinePrefix() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void ProcessLine(std::string_view text) {
  if (!LogMute::Active()) WriteProcessLine(text);
}

void ProcessLineFatal(std::string_view text) {
  WriteProcessLine(text);
  ExitProcess(1);
}

void StdoutLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // Text still in stdio's buffer goes out first, so that output keeps its order.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, line);
}

void ExitProcess(int status) {
  // _Exit flushes nothing, so the draining must come before it.
  RotatingWriter::FlushAll();
  log_cleanup::WaitIdle();  // no backup is left over beyond the settings
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace utility
