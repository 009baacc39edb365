// The coin-neutral steps of the share check: the validity tests before the
// hash and, once a coin has hashed a share, the difficulty test, the
// block-candidate test, the acknowledgement, the accounting, the
// difficulty control, the hashrates and the statistics rows. The coin
// back-ends supply the job fields, the hash, the network target bytes, the
// difficulty function and the publication.
//
// Thread-safety: runs in the miner's connection task, one share at a time
// per miner. Takes the miner's TxLock for every field other tasks read or
// write and releases it before every error reply, the publication and the
// statistics calls. LastHeader and LastNonce belong to the connection task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/utility/target.h"

namespace utility {
class Logger;
}  // namespace utility

namespace share {

// 2^32 - 1 hashes per difficulty-1 share.
inline constexpr double kHashesPerShare = 4294967295.0;

// The fields of a job as the share check reads them.
struct JobView {
  uint32_t Height = 0;
  double JobDifficulty = 0;
  std::string_view Header;  // header text: duplicate test
  std::string_view Target;  // target text as the job carries it (log only)
};

// The tests before the hash. job is null when job_id is not in the miner's
// job map.
// Returns false after the error reply (24 with "client.reconnect", 21, 34
// or 22) and the counter; true when the share goes on to the hash, with
// LastHeader and LastNonce already holding it. Also logs the job's height
// and target.
[[nodiscard]] bool CheckAuthorized(coin::MinerObj& miner, double id) LOCKS_EXCLUDED(miner.TxLock);
[[nodiscard]] bool CheckJob(coin::MinerObj& miner, double id, const JobView* job,
                            std::string_view nonce, utility::Logger* log);

// Refuses a share that the check cannot work with: error reply 27
// ("Illegal params") for a share whose own input is too short, 20
// ("Other/Unknown") for a job whose target is unusable. Counts it in
// ErrOthers and logs why.
void RefuseIllegal(coin::MinerObj& miner, double id, std::string_view why, utility::Logger* log);
void RefuseUnusableJob(coin::MinerObj& miner, double id, std::string_view why,
                       utility::Logger* log);

// What the coin hands on after hashing a share.
struct HashedShare {
  double Id = 0;
  JobView Job;
  std::string_view Nonce;    // the nonce text as handed to handle_submit
  std::string_view HashIn;   // hex text of the hash input
  std::array<uint8_t, 32> H{};  // as the library returned it
  // Network target bytes, most significant first, or nothing with the
  // reason in TargetError when the job's target cannot be used.
  std::optional<std::vector<uint8_t>> T;
  std::string TargetError;
};

struct CoinRules {
  // The coin's difficulty of 32 hash bytes in library order.
  utility::Checked<double> (*Diff)(std::span<const uint8_t>) = nullptr;
  // "alph" writes the pool-block network target padded to 64 digits.
  bool PadNetTarget = false;
  // Publishes the candidate (hash text, candidate number); the miner's
  // SubmitIndex still counts only the earlier candidates.
  std::function<void(std::string_view hash, int64_t subidx)> Publish;
};

// Settles a hashed share, in this order: the duplicate test (22 when its
// hash was already accepted at its job's height, from any connection); the
// difficulty test (23 below the job's difficulty); the network target (20
// when it cannot be used); the duplicate test settled again as the hash is
// recorded, so that of two racing copies one is accepted; the
// block-candidate test and the publication of a candidate; the
// acknowledgement's encoding (20 when it cannot be encoded, after a
// candidate was published); the share row, handed to the block-detail
// writer before the miner can read its acknowledgement; then, under one
// hold of TxLock, the acknowledgement, the accounting, the difficulty
// control and the hashrates; last the pool-block row of a candidate.
// Returns (true, candidate, true) for an accepted share and all false
// after a rejection.
[[nodiscard]] coin::SubmitResult Settle(coin::MinerObj& miner, const HashedShare& s,
                                        const CoinRules& rules, utility::Logger* log)
    LOCKS_EXCLUDED(miner.TxLock);

}  // namespace share
