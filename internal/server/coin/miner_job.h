// The job state of one miner: its job counter, its generic job record, and
// its copies of the newest coin jobs.
//
// Value types, not synchronised: MinerObj guards them with TxLock.
#pragma once

#include <cstdint>
#include <type_traits>

#include "internal/msg/job.h"
#include "internal/msg/stratum_job.h"

namespace coin {

struct MinerJobState {
  uint32_t JobId = 0;      // job counter of the connection
  msg::StratumJob Job;     // copied from the server's SJob at construction
  uint32_t CurHeight = 0;  // height of the newest job notified
  bool Reconnect = true;   // the next "nexa" notify carries the clean flag

  // The miner's copy of the newest job of its coin.
  template <typename J>
  J& As() {
    if constexpr (std::is_same_v<J, msg::NexaStratumJob>) {
      return Nexa;
    } else {
      return Alph;
    }
  }
  template <typename J>
  const J& As() const {
    return const_cast<MinerJobState*>(this)->As<J>();
  }
  msg::NexaStratumJob& NexaJob() { return Nexa; }
  msg::AlphStratumJob& AlphJob() { return Alph; }
  const msg::NexaStratumJob& NexaJob() const { return Nexa; }
  const msg::AlphStratumJob& AlphJob() const { return Alph; }

 private:
  msg::NexaStratumJob Nexa;
  msg::AlphStratumJob Alph;
};

}  // namespace coin
