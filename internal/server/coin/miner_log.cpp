#include "internal/server/coin/miner_log.h"

#include "internal/utility/json.h"
#include "internal/utility/logger.h"

namespace coin {

std::string MinerLog::FormatLine(std::string_view message, const utility::ZonedTime& t) {
  std::string line;
  line.reserve(message.size() + 80);
  utility::json::Writer w(line);
  w.BeginObject()
      .Member("level", "info")
      .Member("time", utility::FormatRFC3339(t))
      .Member("message", message)
      .EndObject();
  line.push_back('\n');
  return line;
}

bool MinerLog::Info(std::string_view message) {
  if (!out_) return false;
  return out_->Write(FormatLine(message, utility::ZonedTime::Now()));
}

}  // namespace coin
