/*
 * Reads a submitted text's raw bytes as a 256-bit target, converts it to a difficulty and, under
 * the miner's TxLock, stores that only when it lies within the configured bounds. Anything else
 * leaves the miner as it was, with no reply.
 */
#include <cstdint>
#include <span>

#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/stratum/send.h"
#include "internal/utility/target.h"

namespace stratum {

std::optional<double> alphExtractAndConvertDiff(std::string_view text) {
  if (text == "0") return std::nullopt;
  // The text's own bytes, not hex-decoded; a text too short for a
  // 256-bit number carries no difficulty.
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  utility::Checked<double> d = utility::Target2Diff(bytes);
  if (!d.ok()) return std::nullopt;
  return d.value;
}

void Handle_submitHashrate(coin::MinerObj& miner, std::string_view text) {
  utility::MutexLock lk(&miner.TxLock);
  std::optional<double> d = alphExtractAndConvertDiff(text);
  if (!d || miner.Server == nullptr || !miner.Server->Config) return;
  const coin::DiffConfig& cfg = miner.Server->Config->Diff;
  // Both bounds are inclusive. A NaN fails either comparison, so it is not stored.
  if (*d >= cfg.DiffMin && *d <= cfg.DiffMax) miner.Diff.Difficulty = *d;
}

}  // namespace stratum
