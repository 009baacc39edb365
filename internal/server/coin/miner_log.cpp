/*
 * Turns a message into one JSON line and hands lines to a single process-wide background writer.
 * Info only queues; the writer later calls AppendLine with the queued time, while FormatLine
 * builds the same line directly. Both end in one helper, so their output cannot drift apart.
 */
#include "internal/server/coin/miner_log.h"

#include "internal/utility/json.h"
#include "internal/utility/log_file_writer.h"
#include "internal/utility/logger.h"

namespace coin {

namespace {

void AppendLineAt(std::string& out, std::string_view message, const utility::ZonedTime& t) {
  utility::json::Writer w(out);
  w.BeginObject()
      .Member("level", "info")
      .Member("time", utility::FormatRFC3339(t))
      .Member("message", message)
      .EndObject();
  // Ends the record; newlines inside the message are escaped, so this is the line's only raw one.
  out.push_back('\n');
}

}  // namespace

std::string MinerLog::FormatLine(std::string_view message, const utility::ZonedTime& t) {
  std::string line;
  // Fixed text plus a time such as 2024-03-01T20:34:56+08:00 takes 65 bytes; the rest leaves room
  // for a few escapes.
  line.reserve(message.size() + 80);
  AppendLineAt(line, message, t);
  return line;
}

void MinerLog::AppendLine(std::string& out, std::string_view message,
                          std::chrono::system_clock::time_point at) {
  // The zone offset is looked up once per second of line time.
  thread_local std::chrono::system_clock::time_point cached_second{};
  thread_local int32_t cached_offset = 0;
  // Needed because the default cached_second is itself a valid time, the epoch.
  thread_local bool cached = false;
  const auto second = std::chrono::floor<std::chrono::seconds>(at);
  if (!cached || second != cached_second) {
    cached_offset = utility::ZonedTime::Local(at).offset_seconds;
    cached_second = second;
    cached = true;
  }
  AppendLineAt(out, message, utility::ZonedTime{at, cached_offset});
}

bool MinerLog::Info(std::string_view message) { return out_ && out_->Write(message); }

utility::LogFileWriter::Options MinerLogOptions() {
  utility::LogFileWriter::Options o;
  // Few: a connected miner holds no descriptor of its own for its log.
  o.max_open_files = 32;
  o.max_queued_bytes = 32u << 20;
  o.idle_release = std::chrono::seconds(3);
  o.format = &MinerLog::AppendLine;
  return o;
}

utility::LogFileWriter& MinerLogs() {
  // Leaked on purpose, so threads still running at exit never meet a destroyed writer.
  static utility::LogFileWriter* w = new utility::LogFileWriter(MinerLogOptions());
  return *w;
}

void ReportMinerLogsTo(std::shared_ptr<utility::Logger> logg) {
  // The captured pointer keeps the logger alive while this reporter is installed; a null one
  // silences reports.
  MinerLogs().SetReporter([logg](const utility::LogFileWriter::Report& r) {
    if (!logg) return;
    if (!r.error.empty()) logg->Error("[server]", {{"miner log", r.error}});
    if (r.dropped > 0)
      logg->Warn("[server]", {{"miner log lines dropped", r.dropped}, {"total", r.dropped_total}});
    if (r.failed > 0)
      logg->Warn("[server]",
                 {{"miner log lines not written", r.failed}, {"total", r.failed_total}});
  });
}

}  // namespace coin
