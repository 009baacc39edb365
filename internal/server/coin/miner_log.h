// MinerLog: the JSON-lines log of one authorized miner,
// ./logs/<coin>/<user>_<miner>_<index>.log.
//
// Each line: {"level":"info","time":"<RFC 3339, local zone>","message":"..."}.
// Every line of this log is at level info.
//
// Lines go through the process's one writer of per-miner logs
// (MinerLogs()): Info stamps the line and queues it, and the writer's
// thread formats and writes it, so a connection or job-intake task never
// waits on the file.
//
// Ownership: the miner's connection task opens the file (MinerObj::LogR)
// and alone closes it; a MinerLog never closes it, and lines written after
// it was closed are refused.
//
// Thread-safety: Info may be called from any thread; callers other than
// the connection task hold the miner's TxLock so the log is not replaced
// under them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utility/log_file_writer.h"
#include "internal/utility/zonedtime.h"

namespace utility {
class Logger;
}  // namespace utility

namespace coin {

class MinerLog {
 public:
  explicit MinerLog(std::shared_ptr<utility::LogFile> out) : out_(std::move(out)) {}

  // Queues message as one info line stamped with the current time. False
  // when the line was refused: no file, the file was closed, or the writer
  // is full (the line is then counted as dropped).
  bool Info(std::string_view message);

  // The line Info writes at time t, "\n" included.
  [[nodiscard]] static std::string FormatLine(std::string_view message,
                                              const utility::ZonedTime& t);
  // Appends that line for time at, shown in the local zone (the writer's
  // formatter).
  static void AppendLine(std::string& out, std::string_view message,
                         std::chrono::system_clock::time_point at);

 private:
  std::shared_ptr<utility::LogFile> out_;
};

// The settings of the per-miner writer: at most 32 files open (a file
// without a line for 3 s is closed), 32 MiB of queued lines, the line form
// above.
[[nodiscard]] utility::LogFileWriter::Options MinerLogOptions();

// The writer of every per-miner log of the process, with those settings.
// Never destroyed.
utility::LogFileWriter& MinerLogs();

// Sends the writer's reports to the server log: lines dropped or not
// written (warn, at most once a second) and files that could not be
// opened (error, "miner log").
void ReportMinerLogsTo(std::shared_ptr<utility::Logger> logg);

}  // namespace coin
