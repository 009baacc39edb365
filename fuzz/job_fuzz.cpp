// Both job decoders on arbitrary text, the "alph" job's write-and-read-back,
// and each back-end's job intake with its notify to two authorized miners
// (for "nexa" one on the plain and one on the GPU form).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/msg/job.h"
#include "internal/server/alph/alph.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/nexa/nexa.h"
#include "internal/utility/json.h"

namespace {

bool SameAlphJob(const msg::AlphStratumJob& a, const msg::AlphStratumJob& b) {
  return a.JobId == b.JobId && a.FromGroup == b.FromGroup && a.ToGroup == b.ToGroup &&
         a.HeaderBlob == b.HeaderBlob && a.TxsBlob == b.TxsBlob && a.Height == b.Height &&
         a.TargetBlob == b.TargetBlob && a.JobDifficulty == b.JobDifficulty &&
         a.Nonce == b.Nonce && a.Extranonce1 == b.Extranonce1 &&
         a.Extranonce2_size == b.Extranonce2_size;
}

template <typename HandleJobMsg>
void Intake(const std::string& coin, const char* protocols[2], std::string_view text,
            HandleJobMsg handle, std::shared_ptr<utility::Logger>& backend_log) {
  coin::ServerContext server;
  fuzzsupport::ReadyServer(server, coin);
  backend_log = server.Logg;
  coin::testutil::WireMiner wires[2] = {{server, "m0"}, {server, "m1"}};
  for (int i = 0; i < 2; i++) {
    coin::MinerObj& m = *wires[i].miner;
    fuzzsupport::ReadyMiner(m, "u" + std::to_string(i), 0, 2, server.Config->Diff);
    utility::MutexLock lk(&m.TxLock);
    m.Protocol = protocols[i];
    m.Diff.DifficultyNext = i == 0 ? 4 : -1;
  }
  coin::FanOutList miners;
  handle(server, text, miners);
  // A second job on top of the first: the job lists and clean flags move.
  handle(server, text, miners);
  for (auto& w : wires) w.Read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  msg::NexaStratumJob nexa_job;
  std::string err;
  (void)msg::DecodeNexaStratumJob(text, nexa_job, &err);

  msg::AlphStratumJob alph_job;
  if (msg::DecodeAlphStratumJob(text, alph_job, &err)) {
    std::string out;
    utility::json::Writer w(out);
    msg::WriteAlphStratumJob(w, alph_job);
    if (w.ok()) {
      msg::AlphStratumJob again;
      if (!msg::DecodeAlphStratumJob(out, again, &err) || !SameAlphJob(alph_job, again)) {
        std::abort();
      }
    }
  }

  const char* nexa_protocols[2] = {"standard", "bzminer"};
  Intake("nexa", nexa_protocols, text, nexa::HandleJobMsg, nexa::logg);
  const char* alph_protocols[2] = {"", ""};
  Intake("alph", alph_protocols, text, alph::HandleJobMsg, alph::logg);
  return 0;
}
