// The job state of one miner: its job counter, the generic job fields it
// uses, its copy of the newest job of the process's coin, and the record
// of a job as notified to it.
//
// Value types, not synchronised: MinerObj guards them with TxLock.
#pragma once

#include <cstdint>
#include <memory>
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

// Whether two records of coin job J are the same job but for the fields
// that are each miner's own (Extranonce1, JobDifficulty): the texts by
// identity, so equal means "copies of one record".
[[nodiscard]] inline bool SameButMinerFields(const msg::NexaStratumJob& a,
                                             const msg::NexaStratumJob& b) {
  static_assert(sizeof(msg::NexaStratumJob) == 6 * sizeof(msg::SharedText) + 5 * 8,
                "a field was added: compare it here");
  return a.Header.id() == b.Header.id() && a.NBits.id() == b.NBits.id() && a.Id == b.Id &&
         a.CurTime == b.CurTime && a.Target.id() == b.Target.id() && a.Height == b.Height &&
         a.Nonce.id() == b.Nonce.id() && a.Extranonce2_size == b.Extranonce2_size &&
         a.Extranonce2.id() == b.Extranonce2.id();
}
[[nodiscard]] inline bool SameButMinerFields(const msg::AlphStratumJob& a,
                                             const msg::AlphStratumJob& b) {
  static_assert(sizeof(msg::AlphStratumJob) == 6 * sizeof(msg::SharedText) + 4 * 8,
                "a field was added: compare it here");
  return a.JobId.id() == b.JobId.id() && a.FromGroup == b.FromGroup && a.ToGroup == b.ToGroup &&
         a.HeaderBlob.id() == b.HeaderBlob.id() && a.TxsBlob.id() == b.TxsBlob.id() &&
         a.Height == b.Height && a.TargetBlob.id() == b.TargetBlob.id() &&
         a.Nonce.id() == b.Nonce.id() && a.Extranonce2_size == b.Extranonce2_size;
}

// A coin job J as notified to one miner, as its job map keeps it (up to
// 300 a miner): the job as received, shared with every miner it reached,
// and the two fields that are the miner's own. Storing or copying one
// costs two reference counts, not one per text of the job.
template <typename J>
struct NotifiedJob {
  NotifiedJob() = default;
  // A record of job whole, made for it alone (one allocation): for the
  // tests and fuzz targets that store a job directly.
  NotifiedJob(const J& job)  // NOLINT: implicit so such stores read like the map's values
      : Received(std::make_shared<const J>(job)),
        Extranonce1(job.Extranonce1),
        JobDifficulty(job.JobDifficulty) {}
  NotifiedJob(std::shared_ptr<const J> received, msg::SharedText extranonce1, double difficulty)
      : Received(std::move(received)),
        Extranonce1(std::move(extranonce1)),
        JobDifficulty(difficulty) {}

  // The job as the miner's copy held it when notified; an empty job when
  // Received is null.
  [[nodiscard]] J Job() const {
    J j = Received ? *Received : J{};
    j.Extranonce1 = Extranonce1;
    j.JobDifficulty = JobDifficulty;
    return j;
  }

  std::shared_ptr<const J> Received;  // its Extranonce1 and JobDifficulty are not used
  msg::SharedText Extranonce1;
  double JobDifficulty = 0;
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
  // miner, is kept, so that the job records in its job map share it.
  // received, when not null, holds a copy of job shared with the other
  // miners, which the records of its notifies then share too.
  template <typename J>
  void TakeNewest(const J& job, std::shared_ptr<const J> received) {
    J& mine = As<J>();
    if (mine.Height != job.Height) Job.IsClean = true;
    msg::SharedText extranonce1 = std::move(mine.Extranonce1);
    if (extranonce1 != Job.Extranonce1) extranonce1 = Job.Extranonce1;
    mine = job;
    mine.Extranonce1 = std::move(extranonce1);
    Job.Extranonce2_size = job.Extranonce2_size;
    received_ = std::move(received);
  }

  // Takes job whole as the copy of coin job J (the miner's set-up), with
  // its shared copy received, which may be null.
  template <typename J>
  void TakeCopy(const J& job, std::shared_ptr<const J> received) {
    As<J>() = job;
    received_ = std::move(received);
  }

  // The notify's part: sets the copy's JobDifficulty to difficulty and
  // returns the record of the copy as notified now. The record shares the
  // copy's shared job when that still matches the copy (a copy written
  // through As() may not); otherwise one is made and kept for the next
  // notify of the same job.
  template <typename J>
  [[nodiscard]] NotifiedJob<J> Notified(double difficulty) {
    J& mine = As<J>();
    mine.JobDifficulty = difficulty;
    auto* shared = std::get_if<std::shared_ptr<const J>>(&received_);
    if (shared == nullptr || *shared == nullptr || !SameButMinerFields(**shared, mine)) {
      received_ = std::make_shared<const J>(mine);
      shared = &std::get<std::shared_ptr<const J>>(received_);
    }
    return NotifiedJob<J>(*shared, mine.Extranonce1, difficulty);
  }

 private:
  // A job whose fields, but for the miner's own, are most likely those of
  // the copy: shared by the miners it reached. Checked before use.
  std::variant<std::shared_ptr<const msg::NexaStratumJob>,
               std::shared_ptr<const msg::AlphStratumJob>>
      received_;
};

}  // namespace coin
