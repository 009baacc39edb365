// The "nexa" share check, driven by one input in lines:
//   0 miner software   1 job header hex   2 job target hex
//   3 job height       4 miner height     5 job difficulty
//   6 miner difficulty 7 difficulty filter ("kalman" or anything else)
//   8.. one share a line: "<miner 0|1> <job id 1|2> <extranonce2> <nonce>"
// Two miners share one server, so replays across connections are reached.
// Job "2" has the same header one height below.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/msg/job.h"
#include "internal/server/nexa/nexa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzsupport;
  const std::vector<std::string_view> in = Lines(data, size);
  coin::ServerContext server;
  ReadyServer(server, "nexa");
  auto cfg = std::make_shared<coin::ServerConfig>(*server.Config);
  cfg->Diff.Filter = std::string(LineAt(in, 7));
  server.Config = cfg;
  nexa::logg = server.Logg;

  const uint32_t job_height = Height(LineAt(in, 3), 100);
  const uint32_t cur = Height(LineAt(in, 4), job_height);
  server.NetHight = cur;
  coin::testutil::WireMiner wires[2] = {{server, "m0"}, {server, "m1"}};
  for (int i = 0; i < 2; i++) {
    coin::MinerObj& m = *wires[i].miner;
    ReadyMiner(m, "u" + std::to_string(i), cur, Number(LineAt(in, 6), 1), cfg->Diff);
    {
      utility::MutexLock lk(&m.TxLock);
      m.Protocol = std::string(LineAt(in, 0));
    }
    msg::NexaStratumJob j;
    j.Id = 7;
    j.Header = std::string(LineAt(in, 1));
    j.Target = std::string(LineAt(in, 2));
    j.Height = job_height;
    j.JobDifficulty = Number(LineAt(in, 5), 0);
    m.Jobs.Store("1", coin::JobRecord(j));
    j.Height = job_height - 1;
    m.Jobs.Store("2", coin::JobRecord(j));
  }
  for (size_t i = 8; i < in.size() && i < 72; i++) {
    std::vector<std::string_view> f = Fields(in[i]);
    const int who = LineAt(f, 0) == "1" ? 1 : 0;
    (void)nexa::HandleMinerSubmit(*wires[who].miner, static_cast<double>(i), "u.rig", LineAt(f, 1),
                                  LineAt(f, 2), "", LineAt(f, 3));
    wires[who].Read();
  }
  return 0;
}
