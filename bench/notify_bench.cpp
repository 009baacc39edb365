// Building the "mining.notify" line per miner software, and the whole
// notify walk of one bus job over many miners on real socket pairs.
//
//   build/<dir>/bench/notify_bench --benchmark_min_time=0.2
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/server/alph/alph.h"
#include "internal/server/alph/notify.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/notify.h"
#include "internal/utility/config.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"

namespace {

const std::string kHeader(64, 'a');
// Used by the alph line benchmark and the socket-pair fan-out. The alph jobs over TCP have an
// empty txsBlob, so their figures are for much shorter lines.
const std::string kTxs(4096, 'c');

// The message is filled anew in each round, so setting up its parameters is measured with the
// encoding; only the line buffer is kept.
void BM_NexaNotifyLinePlain(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    nexa::Notify_msg_nexa m;
    m.Params = {"0000001a", kHeader, "1d00ffff", 1700000000, true};
    benchmark::DoNotOptimize(nexa::EncodeLine(m, line));
  }
}
BENCHMARK(BM_NexaNotifyLinePlain);

// This form has four parameters, with a number in third place, against five with a time and a flag
// in the plain one.
void BM_NexaNotifyLineGpu(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    nexa::Notify_msg_nexa_gpu m;
    m.Params = {"0000001a", kHeader, 4242, "1d00ffff"};
    benchmark::DoNotOptimize(nexa::EncodeLine(m, line));
  }
}
BENCHMARK(BM_NexaNotifyLineGpu);

// The job is built once, but the parameters are derived from it in each round, as one miner's
// share of the work. The message holds only a pointer to p, so p has to live until EncodeLine
// returns.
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
  // Every round encodes the same input, so the size of the last line stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AlphNotifyLine);

// N authorized miners, each on a socket pair whose far end the benchmark
// drains between jobs; the server log goes to a real file at info level.
struct Fleet {
  // The logger is set in the server and in both coin modules, so either module's HandleJobMsg can
  // run on this fleet.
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
    // Protocols repeat every 6 miners and difficulties (1 to 7) every 7, so 42 miners in a row
    // cover each pairing once: miner 0 is "yxminer" at 1, miner 6 "yxminer" at 7, and miner 42 is
    // like miner 0 again.
    const char* protocols[] = {"yxminer", "standard", "bzminer", "lolminer", "Rigel", "WildRig"};
    for (int i = 0; i < n; ++i) {
      int sv[2];
      // Each miner takes two descriptors. When they run out the fleet stays smaller than n, which
      // is why the counters go by peers.size().
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
      // Only the far end is non-blocking: Drain reads until a read fails for lack of data, and
      // would hang on the first empty socket otherwise.
      fcntl(sv[1], F_SETFL, O_NONBLOCK);
      peers.push_back(sv[1]);
      auto m = std::make_shared<coin::MinerObj>();
      m->ConnSeq = static_cast<uint64_t>(i) + 1;  // numbered as the listener does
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
  // Without this the socket buffers would fill up from job to job, and the writes would no longer
  // cost what they do to a miner that reads.
  void Drain() {
    char buf[65536];
    for (int fd : peers) {
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  coin::ServerContext server;
  coin::FanOutList fanout;  // kept from job to job, as the job intake does
  std::vector<int> peers;
};

// The handler gets the raw job text, the same in each round. Draining is outside the timing.
void BM_NexaJobFanOut(benchmark::State& state) {
  Fleet f(static_cast<int>(state.range(0)), "nexa");
  const std::string job = R"({"header":")" + kHeader +
                          R"(","nBits":"1d00ffff","id":7,"timestamp":1700000000,"target":")" +
                          std::string(64, 'f') + R"(","height":100})";
  for (auto _ : state) {
    nexa::HandleJobMsg(f.server, job, f.fanout);
    state.PauseTiming();
    f.Drain();
    state.ResumeTiming();
  }
  state.counters["miners"] = static_cast<double>(f.peers.size());
  // A rate turned over, so it reads as time per miner: 10 rounds over 1000 miners in 0.05 s are
  // 200,000 miners a second, shown as 5 microseconds.
  state.counters["per_miner"] = benchmark::Counter(
      static_cast<double>(state.iterations() * f.peers.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NexaJobFanOut)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

// Header and transactions come to 4748 characters, so a line with both sent to 8000 miners is
// about 38 MB per job, all of it to be drained before the next.
void BM_AlphJobFanOut(benchmark::State& state) {
  Fleet f(static_cast<int>(state.range(0)), "alph");
  const std::string job = R"({"jobId":"j","fromGroup":0,"toGroup":1,"headerBlob":")" +
                          std::string(652, 'b') + R"(","txsBlob":")" + kTxs +
                          R"(","height":100,"targetBlob":"00ff"})";
  for (auto _ : state) {
    alph::HandleJobMsg(f.server, job, f.fanout);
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

// Loopback TCP miners as the server holds them: the accepted end with
// TCP_NODELAY, optionally with a thread per connection blocked in recv()
// (256 KiB stacks, as a connection task), the connecting end drained by
// the benchmark between jobs. The bare floor and the real fan-out run on
// the same kind of fleet, so their per-miner figures compare directly.
[[noreturn]] void Die(const char* what) {
  // errno is read here, so call this straight after the failed call, before another one can change
  // it.
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::abort();
}

struct TcpFleet {
  TcpFleet(int n, bool readers, bool miner_logs, const char* coin) {
    rlimit rl{};
    // Both ends of each connection live in this process, so 8000 miners need over 16,000
    // descriptors. The soft limit is raised to the hard one; if that is still too low, the set-up
    // ends in Die, not in a smaller fleet.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    utility::LoggerSettings s;
    s.Level = "info";
    auto w = std::make_shared<utility::RotatingWriter>(
        std::string("/tmp/notify_bench_tcp_") + coin + ".log", utility::LogRotateConfig{});
    if (!w->Open(nullptr)) Die("log");
    server.Logg = std::make_shared<utility::Logger>(w, s, utility::LogLevel::Info);
    nexa::logg = server.Logg;
    alph::logg = server.Logg;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the kernel picks a free one; getsockname writes it back into a,
    // which the connects below use.
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die("listen");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (int i = 0; i < n; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The kernel completes a connect from the listen queue before accept is called, so one
      // thread can do both ends in turn. The socket turns non-blocking only afterwards, as connect
      // has to wait here.
      if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) Die("accept");
      int one = 1;
      // Otherwise the kernel could hold back a short line while earlier data is not yet
      // acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fcntl(c, F_SETFL, O_NONBLOCK);
      peers.push_back(c);
      auto conn = std::make_shared<utility::TcpConn>(fd, "127.0.0.1:1");
      // This second reference keeps the connection alive for its reader, which has only a raw
      // pointer, even after the miner is gone or its Conn is set to null.
      conns.push_back(conn);
      auto m = std::make_shared<coin::MinerObj>();
      m->ConnSeq = static_cast<uint64_t>(i) + 1;  // numbered as the listener does
      m->Server = &server;
      m->MinerId = std::to_string(i);
      m->Conn = conn;
      m->ConnSetupTime = coin::MinerObj::Clock::now();
      // Status, difficulty and protocol are the same for all miners here, while Fleet mixes
      // difficulties and protocols, so figures of the two fleets differ by more than the kind of
      // socket.
      m->Status = "authorized";
      m->Diff.Difficulty = 1;
      m->Protocol = "standard";
      m->JobState.Job.Extranonce1 = "0000000000000000";
      if (miner_logs) {
        const std::string dir = "/tmp/notify_bench_miners";
        std::filesystem::create_directories(dir);
        // The log fields are set under the miner's TxLock, and the destructor takes the same lock
        // to close the log.
        utility::MutexLock lk(&m->TxLock);
        m->LogR = coin::MinerLogs().Open(dir + "/" + std::to_string(i) + ".log", {});
        m->Zlog = std::make_shared<coin::MinerLog>(m->LogR);
        m->ZlogInit = true;
      }
      server.Miners.Store(m->MinerId, m);
      pthread_t t;
      // Only threads that did start are recorded, so the destructor joins no others. A miner whose
      // thread fails to start just has no reader.
      if (readers && pthread_create(&t, &attr, Reader, conn.get()) == 0) threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    // Accepted connections do not depend on the listening socket.
    close(lfd);
  }
  // The order matters: the logs are reached through the miner map, so they are closed before it is
  // cleared, and the connections are closed before the joins. The far ends send nothing, so a
  // reader still blocked in Read would keep its join waiting for good.
  ~TcpFleet() {
    server.Miners.Range([](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
      utility::MutexLock lk(&m->TxLock);
      if (m->LogR) m->LogR->Close();
      return true;
    });
    server.Miners.Clear();
    for (auto& c : conns) c->Close();  // ends the readers
    for (pthread_t t : threads) pthread_join(t, nullptr);
    for (int fd : peers) close(fd);
  }
  // Static, as pthread_create takes a plain function. No data arrives from the far end; the thread
  // is there to be blocked in Read while the fan-out writes to the same connection.
  static void* Reader(void* arg) {
    auto* conn = static_cast<utility::TcpConn*>(arg);
    char buf[512];
    while (conn->Read(buf, sizeof buf) > 0) {
    }
    return nullptr;
  }
  void Drain() {
    char buf[65536];
    for (int fd : peers) {
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  // No "miners" counter as for Fleet, since a fleet that gets through its set-up has exactly the
  // number asked for.
  void Count(benchmark::State& state) const {
    state.counters["per_miner"] = benchmark::Counter(
        static_cast<double>(state.iterations() * peers.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  coin::ServerContext server;
  coin::FanOutList fanout;  // kept from job to job, as the job intake does
  std::vector<int> peers;
  std::vector<std::shared_ptr<utility::TcpConn>> conns;
  std::vector<pthread_t> threads;
};

// Built from kHeader at start-up, so it has to stay below it: constants of one source file are
// initialized in the order they are defined.
const std::string kNexaJob = R"({"header":")" + kHeader +
                             R"(","nBits":"1d00ffff","id":7,"timestamp":1700000000,"target":")" +
                             std::string(64, 'f') + R"(","height":100})";

// The floor: one line of a nexa notify's length written to every miner.
void BM_TcpSendFloor(benchmark::State& state) {
  TcpFleet f(static_cast<int>(state.range(0)), state.range(1) != 0, false, "floor");
  // Made once, outside the loop, so the floor has no encoding in it.
  const std::string line = "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"00000001\",\"" +
                           kHeader + "\",\"1d00ffff\",1700000000,false]}\n";
  for (auto _ : state) {
    // Goes straight through the connections, with no miner map, miner lock or job in between. A
    // failed write ends the run, as a skipped send would make the floor too low.
    for (const auto& c : f.conns) {
      if (!c->WriteAll(line)) Die("send");
    }
    state.PauseTiming();
    f.Drain();
    state.ResumeTiming();
  }
  f.Count(state);
}
BENCHMARK(BM_TcpSendFloor)
    ->ArgsProduct({{2000, 8000}, {0, 1}})
    ->ArgNames({"miners", "readers"})
    ->Unit(benchmark::kMillisecond);

// The same fleet served by the job intake's fan-out of job, for coin.
template <typename HandleJob>
void TcpJobFanOut(benchmark::State& state, const char* coin, HandleJob handle,
                  const std::string& job) {
  // The arguments are miners, readers and miner logs, in the order of ArgNames. coin only goes
  // into the name of the server log; the handler decides which coin is served.
  TcpFleet f(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0, coin);
  for (auto _ : state) {
    handle(f.server, job, f.fanout);
    state.PauseTiming();
    f.Drain();
    state.ResumeTiming();
  }
  f.Count(state);
}

void BM_TcpNexaJobFanOut(benchmark::State& state) {
  TcpJobFanOut(state, "nexa", nexa::HandleJobMsg, kNexaJob);
}
// Eight runs, two values for each argument. Compare each with the floor row of the same miners and
// readers; the floor has no miner logs.
BENCHMARK(BM_TcpNexaJobFanOut)
    ->ArgsProduct({{2000, 8000}, {0, 1}, {0, 1}})
    ->ArgNames({"miners", "readers", "miner_logs"})
    ->Unit(benchmark::kMillisecond);

// The same for alph, whose line carries the header and transactions.
void BM_TcpAlphJobFanOut(benchmark::State& state) {
  const std::string job = R"({"jobId":"j","fromGroup":0,"toGroup":1,"headerBlob":")" +
                          std::string(652, 'b') + R"(","txsBlob":"","height":100,"targetBlob":")" +
                          std::string(64, 'f') + R"("})";
  TcpJobFanOut(state, "alph", alph::HandleJobMsg, job);
}
BENCHMARK(BM_TcpAlphJobFanOut)
    ->ArgsProduct({{2000, 8000}, {0, 1}, {0, 1}})
    ->ArgNames({"miners", "readers", "miner_logs"})
    ->Unit(benchmark::kMillisecond);

// The fan-out's own work per miner, without the send: the same fleet with
// every connection taken away, so each write fails at once. Each round
// brings a new job (alph ids included), as the bus does.
template <typename MakeJob, typename HandleJob>
void NoSendJobFanOut(benchmark::State& state, const char* coin, HandleJob handle,
                     MakeJob make_job) {
  TcpFleet f(static_cast<int>(state.range(0)), false, false, coin);
  // Done once before timing, under each miner's TxLock; returning true goes on to the next miner.
  // The sockets stay open through conns, and with nothing sent there is nothing to drain.
  f.server.Miners.Range([](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
    utility::MutexLock lk(&m->TxLock);
    m->Conn = nullptr;
    return true;
  });
  int round = 0;
  for (auto _ : state) {
    // Making the job text is kept out of the timing.
    state.PauseTiming();
    const std::string job = make_job(round++);
    state.ResumeTiming();
    handle(f.server, job, f.fanout);
  }
  f.Count(state);
}

void BM_NoSendNexaJobFanOut(benchmark::State& state) {
  // The round is ignored here: each job is a copy of the same text.
  NoSendJobFanOut(state, "nexa_nosend", nexa::HandleJobMsg, [](int) { return kNexaJob; });
}
BENCHMARK(BM_NoSendNexaJobFanOut)->ArgNames({"miners"})->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_NoSendAlphJobFanOut(benchmark::State& state) {
  // The round goes into the id, giving "j0", "j1" and so on, so no two jobs of a run share one.
  NoSendJobFanOut(state, "alph_nosend", alph::HandleJobMsg, [](int round) {
    return R"({"jobId":"j)" + std::to_string(round) + R"(","fromGroup":0,"toGroup":1,"headerBlob":")" +
           std::string(652, 'b') + R"(","txsBlob":"","height":100,"targetBlob":")" +
           std::string(64, 'f') + R"("})";
  });
}
BENCHMARK(BM_NoSendAlphJobFanOut)->ArgNames({"miners"})->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
