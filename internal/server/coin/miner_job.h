// The job state of one miner: its job counter, the generic job fields it
// uses, and its copy of the newest job of the process's coin.
//
// Value types, not synchronised: MinerObj guards them with TxLock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "internal/msg/job.h"
#include "internal/msg/shared_text.h"
#include "internal/msg/stratum_job.h"

namespace coin {

// The fields of the server's generic job record (StratumJob) that a miner
// uses; the others are never filled, so a miner does not carry them.
struct MinerJob {
  MinerJob() = default;
  explicit MinerJob(const msg::StratumJob& j)
      : Job_id(j.Job_id),
        Extranonce1(j.Extranonce1),
        Extranonce2_size(j.Extranonce2_size),
        IsClean(j.IsClean) {}

  std::string Job_id;             // id of the last job notified
  std::string Extranonce1;        // the miner's extranonce1
  uint64_t Extranonce2_size = 0;  // told in the subscribe reply
  bool IsClean = false;           // a job of another height reached the miner
};

struct MinerJobState {
  uint32_t JobId = 0;      // job counter of the connection
  MinerJob Job;            // copied from the server's SJob at construction
  uint32_t CurHeight = 0;  // height of the newest job notified
  bool Reconnect = true;   // the next "nexa" notify carries the clean flag

  // The miner's copy of the newest job. A process serves one coin, so one
  // record is kept; the accessors of the other coin's record turn it into
  // an empty record of that coin (the const ones read an empty record).
  std::variant<msg::NexaStratumJob, msg::AlphStratumJob> CoinJob;

  template <typename J>
  J& As() {
    if (!std::holds_alternative<J>(CoinJob)) CoinJob.emplace<J>();
    return std::get<J>(CoinJob);
  }
  template <typename J>
  const J& As() const {
    static const J kEmpty{};
    const J* j = std::get_if<J>(&CoinJob);
    return j ? *j : kEmpty;
  }
  msg::NexaStratumJob& NexaJob() { return As<msg::NexaStratumJob>(); }
  msg::AlphStratumJob& AlphJob() { return As<msg::AlphStratumJob>(); }
  const msg::NexaStratumJob& NexaJob() const { return As<msg::NexaStratumJob>(); }
  const msg::AlphStratumJob& AlphJob() const { return As<msg::AlphStratumJob>(); }

  // Takes job as the newest coin job J; marks the generic job clean when
  // the height changed. The miner's own extranonce1 text, made once per
  // miner, is kept, so that the job copies in its job map share it.
  template <typename J>
  void TakeNewest(const J& job) {
    J& mine = As<J>();
    if (mine.Height != job.Height) Job.IsClean = true;
    msg::SharedText extranonce1 = std::move(mine.Extranonce1);
    if (extranonce1 != Job.Extranonce1) extranonce1 = Job.Extranonce1;
    mine = job;
    mine.Extranonce1 = std::move(extranonce1);
    Job.Extranonce2_size = job.Extranonce2_size;
  }
};

}  // namespace coin
