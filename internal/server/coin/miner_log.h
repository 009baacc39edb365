// MinerLog: the JSON-lines log of one authorized miner,
// ./logs/<coin>/<user>_<miner>_<index>.log.
//
// Each line: {"level":"info","time":"<RFC 3339, local zone>","message":"..."}.
// Every line of this log is at level info.
//
// Ownership: the miner's connection task makes it over a RotatingWriter
// (MinerObj::LogR) that it alone closes; a MinerLog never closes the
// writer, and lines written after the writer was closed are dropped.
//
// Thread-safety: Info may be called from any thread (the writer is
// thread-safe); callers other than the connection task hold the miner's
// TxLock so the log is not replaced under them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/utility/zonedtime.h"

namespace utility {
class RotatingWriter;
}  // namespace utility

namespace coin {

class MinerLog {
 public:
  explicit MinerLog(std::shared_ptr<utility::RotatingWriter> out) : out_(std::move(out)) {}

  // Writes message as one info line. False when the line was not written.
  bool Info(std::string_view message);

  // The line Info writes at time t, "\n" included.
  static std::string FormatLine(std::string_view message, const utility::ZonedTime& t);

 private:
  std::shared_ptr<utility::RotatingWriter> out_;
};

}  // namespace coin
