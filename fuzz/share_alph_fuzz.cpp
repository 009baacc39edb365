// The "alph" share check, driven by one input in lines:
//   0 job header blob hex  1 job target blob hex  2 job height
//   3 miner height         4 job difficulty       5 miner difficulty
//   6 difficulty filter ("kalman" or anything else)
//   7.. one share a line: "<miner 0|1> <job id 1|2> <nonce>"
// Two miners share one server, so replays across connections are reached.
// Job "2" has the same header blob one height below.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/msg/job.h"
#include "internal/server/alph/alph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzsupport;
  const std::vector<std::string_view> in = Lines(data, size);
  coin::ServerContext server;
  ReadyServer(server, "alph");
  auto cfg = std::make_shared<coin::ServerConfig>(*server.Config);
  cfg->Diff.Filter = std::string(LineAt(in, 6));
  server.Config = cfg;
  alph::logg = server.Logg;

  const uint32_t job_height = Height(LineAt(in, 2), 50);
  const uint32_t cur = Height(LineAt(in, 3), job_height);
  server.NetHight = cur;
  coin::testutil::WireMiner wires[2] = {{server, "m0"}, {server, "m1"}};
  for (int i = 0; i < 2; i++) {
    coin::MinerObj& m = *wires[i].miner;
    ReadyMiner(m, "u" + std::to_string(i), cur, Number(LineAt(in, 5), 1), cfg->Diff);
    msg::AlphStratumJob j;
    j.JobId = "1";
    j.FromGroup = 2;
    j.ToGroup = 3;
    j.HeaderBlob = std::string(LineAt(in, 0));
    j.TargetBlob = std::string(LineAt(in, 1));
    j.Height = job_height;
    j.JobDifficulty = Number(LineAt(in, 4), 0);
    m.Jobs.Store("1", coin::JobRecord(j));
    j.JobId = "2";
    j.Height = job_height - 1;
    m.Jobs.Store("2", coin::JobRecord(j));
  }
  for (size_t i = 7; i < in.size() && i < 71; i++) {
    std::vector<std::string_view> f = Fields(in[i]);
    const int who = LineAt(f, 0) == "1" ? 1 : 0;
    (void)alph::HandleMinerSubmit(*wires[who].miner, static_cast<double>(i), "u.rig",
                                  LineAt(f, 1), "", "", LineAt(f, 2));
    wires[who].Read();
  }
  return 0;
}
