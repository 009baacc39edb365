// stall_bench: miners that stop reading against the real server. The
// stalled miners connect first, authorize, answer pings blindly and never
// read again, with a small receive window; the normal miners connect after
// them and read everything. One "alph" job a second with a big header
// fills the stalled miners' sockets at once; their output then waits until
// the time limit (or their bound) closes them.
//
//   stall_bench [--stalled=50] [--miners=50] [--seconds=90] [--header-bytes=65536]
//               [--server=PATH]
//
// Needs the local Redis and MariaDB (scripts/services.sh, POOL_* in the
// environment). Prints, per job, nothing; at the end the time from each
// job's publication until the last normal miner had it (min, median,
// max, and how many took 1 s or more or never arrived), when each stalled
// miner's connection ended, and the server's descriptors and threads
// before the miners came, at their peak and after they all left. Exits 1
// when a job was late or lost, a stalled miner was not closed, or the
// descriptors or threads did not return to where they were.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_entries.h"
#include "tests/support/server_fixture.h"
#include "tests/support/stratum_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testenv::StratumConn;
using testenv::StratumSwarm;

std::string AlphJob(const std::string& id, size_t header_bytes) {
  return "{\"jobId\":\"" + id + "\",\"fromGroup\":0,\"toGroup\":1,\"headerBlob\":\"" +
         std::string(header_bytes * 2, 'a') +
         "\",\"txsBlob\":\"\",\"height\":5,\"targetBlob\":\"00ff\"}";
}

std::string Authorize(const std::string& worker) {
  return "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"" + worker + "\",\"x\"]}\n";
}

const std::string kAuthorized = "{\"result\":true,\"id\":1,\"error\":null}\n";
const std::string kPong = "{\"id\":1,\"result\":\"pong\"}\n";

using testenv::ProcEntries;

struct Counts {
  size_t fds = 0, tasks = 0;
};
Counts CountsOf(pid_t pid) { return {ProcEntries(pid, "fd"), ProcEntries(pid, "task")}; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t Opt(const std::map<std::string, std::string>& opt, const std::string& key, int64_t def) {
  auto it = opt.find(key);
  return it == opt.end() ? def : std::atoll(it->second.c_str());
}

// Waits until the server's descriptors and threads are back at most slack
// above base, or timeout; the counts seen last.
Counts Settle(pid_t pid, Counts base, size_t slack, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Counts c = CountsOf(pid);
  while ((c.fds > base.fds + slack || c.tasks > base.tasks + slack) && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    c = CountsOf(pid);
  }
  return c;
}

int Run(const std::map<std::string, std::string>& opt) {
  const int stalled_n = static_cast<int>(Opt(opt, "stalled", 50));
  const size_t normal_n = static_cast<size_t>(Opt(opt, "miners", 50));
  const int seconds = static_cast<int>(Opt(opt, "seconds", 90));
  const size_t header_bytes = static_cast<size_t>(Opt(opt, "header-bytes", 65536));

  testenv::ServerOptions o;
  o.binary = opt.count("server") ? opt.at("server") : POOL_SERVER_BIN;
  o.coin = "alph";
  o.log_level = "info";
  o.die_with_starter = true;
  testenv::ServerFixture f(o);
  if (!f.Start() || !f.WaitSubscribed(30s) || !f.Publish({"jobalph", AlphJob("job0", 8)}) ||
      !f.WaitStderr("StartServer receive job! start", 30s)) {
    std::fprintf(stderr, "stall_bench: the server did not start\n%s\n", f.RawStderr().c_str());
    return 1;
  }
  // The listener answers once it is up; this first miner also lets the
  // server start whatever it starts at its first connection.
  std::string err;
  for (int i = 0; i < 200; i++) {
    if (auto c = StratumConn::Connect(f.listen_port(), &err)) {
      if (c->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n") && c->ReadLine(10s)) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const pid_t pid = f.pid();
  std::this_thread::sleep_for(1s);  // the probe's connection task ends
  const Counts base = CountsOf(pid);

  std::vector<std::unique_ptr<StratumConn>> stalled;
  for (int i = 0; i < stalled_n; i++) {
    auto c = StratumConn::Connect(f.listen_port(), &err, /*rcvbuf=*/4096);
    if (!c || !c->Send(Authorize("stall.r" + std::to_string(i))) ||
        c->ReadLine(10s).value_or("") != kAuthorized || !c->ReadUntil("\"mining.notify\"", 10s)) {
      std::fprintf(stderr, "stall_bench: stalled miner %d not authorized: %s\n", i, err.c_str());
      return 1;
    }
    stalled.push_back(std::move(c));
  }
  auto normal = std::make_unique<StratumSwarm>();
  StratumSwarm& swarm = *normal;
  if (!swarm.Open(f.listen_port(), normal_n, &err) ||
      !swarm.SendEach([](size_t i) { return Authorize("user" + std::to_string(i) + ".r"); }) ||
      swarm.WaitEach(kAuthorized, 30s) != normal_n) {
    std::fprintf(stderr, "stall_bench: normal miners not authorized: %s\n", err.c_str());
    return 1;
  }
  Counts peak = CountsOf(pid);

  const std::string stalled_gone = "\"user \":\"stall\"";
  std::vector<double> latency_ms;
  int late = 0, lost = 0;
  size_t closed = 0;
  double last_closed_s = -1;
  const auto start = Clock::now();
  for (int k = 1; k <= seconds; k++) {
    std::this_thread::sleep_until(start + std::chrono::seconds(k));
    // Pongs every 20 s, from the stalled miners too, as they would answer
    // pings they never read: the keepalive leaves them all alone.
    if (k % 20 == 0) {
      for (auto& c : stalled) (void)c->Send(kPong);
      (void)swarm.SendEach([](size_t) { return kPong; });
    }
    swarm.Mark();
    const std::string id = "stall" + std::to_string(k);
    const auto t0 = Clock::now();
    if (!f.Publish({"jobalph", AlphJob(id, header_bytes)})) {
      std::fprintf(stderr, "stall_bench: publish failed\n");
      return 1;
    }
    const size_t got = swarm.WaitEach("\"" + id + "\"", 900ms);
    const Clock::duration took = Clock::now() - t0;
    if (got < normal_n) {
      // Late: wait for the rest a while longer before counting it lost.
      const size_t later = swarm.WaitEach("\"" + id + "\"", 15s);
      ++late;
      if (later < normal_n) ++lost;
      latency_ms.push_back(Ms(Clock::now() - t0));
    } else {
      latency_ms.push_back(Ms(took));
      if (took >= 1s) ++late;
    }
    Counts c = CountsOf(pid);
    peak.fds = std::max(peak.fds, c.fds);
    peak.tasks = std::max(peak.tasks, c.tasks);
    size_t now_closed = testenv::CountOf(f.ModuleLog("server"), stalled_gone);
    if (now_closed > closed) last_closed_s = std::chrono::duration<double>(Clock::now() - start).count();
    closed = now_closed;
  }
  const size_t normal_closed = swarm.ClosedCount();

  std::string miner_logs;
  testenv::Shell("zcat -f " + f.dir().File("logs/alph/stall_r") + "*.log* 2>/dev/null", &miner_logs);
  const size_t closed_lines =
      testenv::CountOf(miner_logs, ", connection closed stall.r");  // whichever of the three reasons
  size_t peer_saw_close = 0;
  for (auto& c : stalled) peer_saw_close += c->WaitClosed(10s);

  // Everybody leaves; the per-miner log files close after 3 s without a line.
  stalled.clear();
  normal.reset();
  const Counts after = Settle(pid, base, 2, 60s);

  std::vector<double> sorted = latency_ms;
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  std::printf("stall_bench: %d stalled miners before %zu normal ones, %d jobs of %zu header bytes, one a second\n",
              stalled_n, normal_n, seconds, header_bytes);
  std::printf("  job to every normal miner: min %.1f ms, median %.1f ms, max %.1f ms; %d at 1 s or later, %d lost\n",
              sorted.empty() ? 0 : sorted.front(), med, sorted.empty() ? 0 : sorted.back(), late, lost);
  std::printf("  stalled miners closed: %zu of %d (per-miner lines %zu, seen by the peer %zu), the last by %.0f s\n",
              closed, stalled_n, closed_lines, peer_saw_close, last_closed_s);
  std::printf("  normal miners closed: %zu\n", normal_closed);
  std::printf("  server descriptors %zu -> peak %zu -> %zu, threads %zu -> peak %zu -> %zu\n", base.fds,
              peak.fds, after.fds, base.tasks, peak.tasks, after.tasks);
  const bool ok = late == 0 && lost == 0 && closed == static_cast<size_t>(stalled_n) &&
                  normal_closed == 0 && after.fds <= base.fds + 2 && after.tasks <= base.tasks + 2;
  std::printf("  %s\n", ok ? "held" : "NOT HELD");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; i++) {
    std::string s = argv[i];
    if (s.rfind("--", 0) != 0 || s.find('=') == std::string::npos) {
      std::fprintf(stderr,
                   "usage: %s [--stalled=50] [--miners=50] [--seconds=90] [--header-bytes=65536] "
                   "[--server=PATH]\n",
                   argv[0]);
      return 2;
    }
    opt[s.substr(2, s.find('=') - 2)] = s.substr(s.find('=') + 1);
  }
  signal(SIGPIPE, SIG_IGN);
  return Run(opt);
}
