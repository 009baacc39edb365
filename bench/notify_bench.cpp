// Building the "mining.notify" line per miner software, and the whole
// notify walk of one bus job over many miners on real socket pairs.
//
//   build/<dir>/bench/notify_bench --benchmark_min_time=0.2
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/server/alph/alph.h"
#include "internal/server/alph/notify.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/notify.h"
#include "internal/utility/config.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"

namespace {

const std::string kHeader(64, 'a');
const std::string kTxs(4096, 'c');

void BM_NexaNotifyLinePlain(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    nexa::Notify_msg_nexa m;
    m.Params = {"0000001a", kHeader, "1d00ffff", 1700000000, true};
    benchmark::DoNotOptimize(nexa::EncodeLine(m, line));
  }
}
BENCHMARK(BM_NexaNotifyLinePlain);

void BM_NexaNotifyLineGpu(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    nexa::Notify_msg_nexa_gpu m;
    m.Params = {"0000001a", kHeader, 4242, "1d00ffff"};
    benchmark::DoNotOptimize(nexa::EncodeLine(m, line));
  }
}
BENCHMARK(BM_NexaNotifyLineGpu);

void BM_AlphNotifyLine(benchmark::State& state) {
  msg::AlphStratumJob job;
  job.JobId = "0123456789abcdef";
  job.HeaderBlob = std::string(652, 'b');
  job.TxsBlob = kTxs;
  job.Height = 4242;
  std::string line;
  for (auto _ : state) {
    msg::AlphStratumJob p = alph::NotifyParams(job, "3" + std::string(56, 'f'));
    benchmark::DoNotOptimize(alph::EncodeLine(alph::Notify_msg_alph{.Params = &p}, line));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AlphNotifyLine);

// N authorized miners, each on a socket pair whose far end the benchmark
// drains between jobs; the server log goes to a real file at info level.
struct Fleet {
  explicit Fleet(int n, const char* coin) {
    utility::LoggerSettings s;
    s.Level = "info";
    auto w = std::make_shared<utility::RotatingWriter>(
        std::string("/tmp/notify_bench_") + coin + ".log", utility::LogRotateConfig{});
    std::string err;
    if (!w->Open(&err)) std::abort();
    server.Logg = std::make_shared<utility::Logger>(w, s, utility::LogLevel::Info);
    nexa::logg = server.Logg;
    alph::logg = server.Logg;
    const char* protocols[] = {"yxminer", "standard", "bzminer", "lolminer", "Rigel", "WildRig"};
    for (int i = 0; i < n; ++i) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
      fcntl(sv[1], F_SETFL, O_NONBLOCK);
      peers.push_back(sv[1]);
      auto m = std::make_shared<coin::MinerObj>();
      m->Server = &server;
      m->MinerId = std::to_string(i);
      m->Conn = std::make_shared<utility::TcpConn>(sv[0], "127.0.0.1:1");
      m->ConnSetupTime = coin::MinerObj::Clock::now();
      m->Status = "online";
      m->Diff.Difficulty = 1 + i % 7;
      m->Protocol = protocols[i % 6];
      m->JobState.Job.Extranonce1 = "0000000000000000";
      server.Miners.Store(m->MinerId, m);
    }
  }
  ~Fleet() {
    server.Miners.Clear();
    for (int fd : peers) close(fd);
  }
  void Drain() {
    char buf[65536];
    for (int fd : peers) {
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  coin::ServerContext server;
  std::vector<int> peers;
};

void BM_NexaJobFanOut(benchmark::State& state) {
  Fleet f(static_cast<int>(state.range(0)), "nexa");
  const std::string job = R"({"header":")" + kHeader +
                          R"(","nBits":"1d00ffff","id":7,"timestamp":1700000000,"target":")" +
                          std::string(64, 'f') + R"(","height":100})";
  for (auto _ : state) {
    nexa::HandleJobMsg(f.server, job);
    state.PauseTiming();
    f.Drain();
    state.ResumeTiming();
  }
  state.counters["miners"] = static_cast<double>(f.peers.size());
  state.counters["per_miner"] = benchmark::Counter(
      static_cast<double>(state.iterations() * f.peers.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NexaJobFanOut)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_AlphJobFanOut(benchmark::State& state) {
  Fleet f(static_cast<int>(state.range(0)), "alph");
  const std::string job = R"({"jobId":"j","fromGroup":0,"toGroup":1,"headerBlob":")" +
                          std::string(652, 'b') + R"(","txsBlob":")" + kTxs +
                          R"(","height":100,"targetBlob":"00ff"})";
  for (auto _ : state) {
    alph::HandleJobMsg(f.server, job);
    state.PauseTiming();
    f.Drain();
    state.ResumeTiming();
  }
  state.counters["miners"] = static_cast<double>(f.peers.size());
  state.counters["per_miner"] = benchmark::Counter(
      static_cast<double>(state.iterations() * f.peers.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AlphJobFanOut)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
