/*
 * Builds a newline-terminated extranonce message from a random 16-bit value and echoes it to
 * stdout.
 */
#include <cstdio>
#include <random>

#include "internal/stratum/messages.h"
#include "internal/stratum/send.h"
#include "internal/utility/mutex.h"
#include "internal/utility/proclog.h"

namespace stratum {

namespace {

// Process-wide generator, seeded once from the system's entropy source.
uint16_t Draw() {
  static utility::Mutex mu;
  static std::mt19937 gen{std::random_device{}()};  // used under mu only
  std::uniform_int_distribution<uint32_t> dist(0, 65535);
  utility::MutexLock lk(&mu);
  return static_cast<uint16_t>(dist(gen));
}

}  // namespace

std::string AlphExtranonceLine(uint16_t draw) {
  char hex[8];
  // Zero padding keeps small draws at four digits: 10 gives 000a, 65535 gives ffff.
  std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(draw));
  AlphExtranonce m;
  m.Params.emplace_back(hex);
  std::string line, err;
  // An empty result means encoding failed; a successful one holds at least the newline.
  if (!Marshal(m, line, &err)) {
    utility::StdoutLine(err);
    return "";
  }
  utility::StdoutLine("发送extranonce: " + line);
  line.push_back('\n');
  return line;
}

std::string AlphSetExtranonce() { return AlphExtranonceLine(Draw()); }

}  // namespace stratum
