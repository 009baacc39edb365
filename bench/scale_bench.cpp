// scale_bench: how the server's costs grow with the number of miners, each
// figure as a ratio against a bare program doing the same I/O in the same
// run.
//
//   scale_bench [--miners=1000,10000] [--coins=nexa,alph] [--reps=3]
//               [--share-miners=1000] [--share-seconds=10] [--inspect-seconds=0]
//               [--base-server=PATH] [--server=PATH] [--pin=fastest|none]
//               [--wave-rounds=0]
//
// Needs the local Redis and MariaDB (scripts/services.sh, POOL_* in the
// environment) and about 2 x 10,000 descriptors (ulimit -n 20000). For each
// coin and miner count it starts the real server (listener, per-miner logs,
// log level info) and a holder process with that many authorized idle
// miners, then measures:
//   fan-out: a job published on the bus until the last miner has its
//            "mining.notify"; floor: one thread writing a line of the same
//            length to as many loopback sockets, to the same holder, in a
//            process that also holds one thread blocked in recv per
//            connection, as the server does; a second floor without those
//            threads (the kernel's descriptor lookup is cheaper in a
//            single-threaded process) is printed on the line below. The
//            three are set up side by side and their rounds alternate; the
//            CPU time of the server's job-intake thread per round follows,
//            with its page faults. A first round of all three, every
//            miner's second job, is not counted; nor are the rounds of its
//            9th, 17th, 33rd ... job, at which the miners' job records
//            grow, nor a round during which the holder answered keepalive
//            pings (taken again); their times are printed apart.
//            Below each floor's row, the ratio of each server round to the
//            floor round taken right after it (min / median). Before each
//            counted round its sending thread (the server's job intake, a
//            floor's sender) is put on the CPU that runs a busy loop fastest
//            at the time and the other busy threads on the rest
//            (scale_cpus.h); --pin=none leaves the placement to the kernel.
//            --wave-rounds=N adds N rounds, not counted, whose job is
//            published as the server's next keepalive wave reaches the
//            holder: the fan-out beside the pongs of every miner, printed
//            with its ratio to the counted rounds' median.
//   memory:  server RSS growth per authorized idle miner; floor: one thread
//            with a 256 KiB stack blocked in recv per connection.
//   CPU per share ("nexa", closed loop): server CPU time per acknowledged
//            share, on a server of its own after every fan-out rig (its
//            database traffic changes the machine for whatever runs next);
//            floor: a bare client doing the same Redis commands and
//            database ping and insert per row.
// Prints min and median of the repetitions and the ratios.
// --base-server=PATH also measures the CPU per share of the server program
// at PATH (an older build, say) against this build's, a fresh server of
// each in turn per repetition, and prints the ratio of the two. With
// --miners= (empty) only that comparison runs. --server=PATH runs the
// fan-out, memory and share figures on the server program at PATH instead
// of this build's.
// --inspect-seconds pauses with the miners held before the fan-out rounds
// and prints the server's pid, for a profiler or a look at /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/scale_cpus.h"
#include "bench/scale_peers.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using scalebench::NowNs;
using scalebench::PlaceRound;

// One child process of this program in another role, with a command pipe
// each way.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      std::string self = "/proc/self/exe";
      argv.push_back(self.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Peer() {
    Send("quit");
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; i++) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_) std::fclose(from_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  void Send(const std::string& line) {
    if (to_ < 0) return;
    std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) < 0) {
      ::close(to_);
      to_ = -1;
    }
  }
  // The next answer line ("" when the peer ended).
  std::string Read() {
    char buf[512];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return "";
    std::string s = buf;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The next answer line that begins with prefix, its rest; "" when none.
  std::string Expect(const std::string& prefix) {
    for (;;) {
      std::string l = Read();
      if (l.empty()) return "";
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// Resident set of a process in bytes (VmRSS), 0 when unreadable.
int64_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

// User plus system CPU time of a process in nanoseconds.
int64_t CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream s(all.substr(p + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> f; i++) {
    if (i == 14) utime = std::atoll(f.c_str());
    if (i == 15) stime = std::atoll(f.c_str());
  }
  return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

// What one thread of a process has used so far: time on the CPU (ns, the
// scheduler's count) and minor page faults (in this guest a fault costs
// tens of µs, so they show in a round).
struct ThreadUse {
  int64_t cpu_ns = 0;
  int64_t minflt = 0;
  pid_t tid = -1;
};

// The same for every thread of the process, by id.
std::map<int, ThreadUse> ThreadUses(pid_t pid) {
  std::map<int, ThreadUse> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream sched(e.path() / "schedstat");
    ThreadUse u;
    if (!(sched >> u.cpu_ns)) continue;
    // stat: "tid (comm) state" and then fields 4 on; minflt is field 10.
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream f(line.substr(close + 2));
      std::string skip;
      for (int field = 3; field < 10 && f >> skip; field++) {
      }
      f >> u.minflt;
    }
    out[std::atoi(e.path().filename().c_str())] = u;
  }
  return out;
}

// What the thread that used the most CPU time between two readings used
// meanwhile: in a fan-out round, the job intake's.
ThreadUse BusiestThread(const std::map<int, ThreadUse>& before,
                        const std::map<int, ThreadUse>& after) {
  ThreadUse most;
  for (const auto& [tid, u] : after) {
    auto it = before.find(tid);
    const ThreadUse b = it == before.end() ? ThreadUse{} : it->second;
    if (u.cpu_ns - b.cpu_ns > most.cpu_ns)
      most = {u.cpu_ns - b.cpu_ns, u.minflt - b.minflt, static_cast<pid_t>(tid)};
  }
  return most;
}

// Waits until the process uses less than 5 % of a core over one second
// (at most limit); returns the seconds waited.
double WaitQuiet(pid_t pid, std::chrono::seconds limit) {
  int64_t start = NowNs();
  int64_t prev = CpuNs(pid);
  while (NowNs() - start < limit.count() * 1000000000LL) {
    std::this_thread::sleep_for(1s);
    int64_t cur = CpuNs(pid);
    if (cur - prev < 50000000) break;
    prev = cur;
  }
  return static_cast<double>(NowNs() - start) / 1e9;
}

std::vector<int> IntList(const std::string& s) {
  std::vector<int> v;
  std::stringstream in(s);
  for (std::string x; std::getline(in, x, ',');) v.push_back(std::atoi(x.c_str()));
  return v;
}

std::vector<std::string> TextList(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream in(s);
  for (std::string x; std::getline(in, x, ',');) v.push_back(x);
  return v;
}

const std::string kAllOnes(64, 'f');

// The job of round r, whose header holds a marker unique to the round.
std::string Marker(int r) {
  char b[17];
  std::snprintf(b, sizeof b, "%016x", 0xabc00000u + static_cast<unsigned>(r));
  return b;
}

std::string Job(const std::string& coin, int r) {
  if (coin == "alph") {
    std::string header = std::string(2 * 302 - 16, '3') + Marker(r);
    return "{\"jobId\":\"j" + std::to_string(r) + "\",\"fromGroup\":0,\"toGroup\":1,\"headerBlob\":\"" +
           header + "\",\"txsBlob\":\"\",\"height\":" + std::to_string(100 + r) +
           ",\"targetBlob\":\"" + kAllOnes + "\"}";
  }
  std::string header = std::string(48, '1') + Marker(r);
  return "{\"header\":\"" + header +
         "\",\"nBits\":\"1d00ffff\",\"id\":7,\"timestamp\":1700000000,\"target\":\"" + kAllOnes +
         "\",\"height\":" + std::to_string(100 + r) + ",\"extranonce2_size\":4}";
}

struct ServerFigures {
  std::vector<double> fanout_ms;
  std::vector<double> intake_cpu_ms;  // CPU time of the busiest thread per round
  std::vector<double> intake_faults;  // its minor page faults per round
  std::vector<int> pings;             // keepalive pings the holder answered per round
  double first_round_ms = 0, first_round_faults = 0;  // the uncounted first round
  // Uncounted rounds at which the job records grow again: the miner's
  // job number, the round's time (ms) and its page faults.
  struct GrowthRound {
    int job;
    double ms, faults;
  };
  std::vector<GrowthRound> growth_rounds;
  // Uncounted rounds that met a keepalive wave: pings answered, time (ms).
  struct WaveRound {
    int pings;
    double ms;
  };
  std::vector<WaveRound> wave_rounds;
  // Rounds published as a keepalive wave began (--wave-rounds).
  std::vector<WaveRound> wave_start_rounds;
  size_t line_bytes = 0;
  double rss_per_miner = 0;  // bytes
  std::vector<double> cpu_us_per_share;
  double settle_s = 0;
};

// Adds the one round in one to to.
void AppendRound(ServerFigures& to, const ServerFigures& one) {
  to.fanout_ms.push_back(one.fanout_ms.back());
  to.intake_cpu_ms.push_back(one.intake_cpu_ms.back());
  to.intake_faults.push_back(one.intake_faults.back());
  to.pings.push_back(one.pings.back());
}

void RewriteDbConf(const testenv::ServerFixture& f) {
  const testenv::ServerOptions& o = f.options();
  auto db = [&](const std::string& name) {
    return "{\"ip\":\"" + o.mysql_host + "\",\"port\":" + std::to_string(o.mysql_port) +
           ",\"username\":\"" + o.mysql_user + "\",\"password\":\"" + o.mysql_password +
           "\",\"dbname\":\"" + name + "\"}";
  };
  f.dir().Write("db.conf", "{\"log\":{\"level\":\"info\",\"outputs\":[\"stdout\"]},\"db\":" +
                               db(f.pool_db()) + ",\"shares\":" + db(f.shares_db()) +
                               ",\"logrotate\":{\"maxsize\":10,\"maxbackups\":2,\"maxage\":1,"
                               "\"compress\":false}}");
}

// Starts the server program at binary for coin with its first job, every
// share acceptable; null when it did not start.
std::unique_ptr<testenv::ServerFixture> StartServer(const std::string& binary,
                                                    const std::string& coin) {
  testenv::ServerOptions o;
  o.binary = binary;
  o.coin = coin;
  o.log_level = "info";
  o.start_diff = 1;
  o.die_with_starter = true;
  auto f = std::make_unique<testenv::ServerFixture>(o);
  // Every hash meets the tiny difficulty, so every share is accepted.
  std::string conf = f->DefaultServerConf();
  for (const char* key : {"\"start_diff\":", "\"diff_min\":"}) {
    size_t at = conf.find(key) + std::strlen(key);
    conf.replace(at, conf.find(',', at) - at, "1e-12");
  }
  f->WriteServerConf(conf);
  RewriteDbConf(*f);
  if (!f->Start() || !f->WaitSubscribed(30s) || !f->Publish({"job" + coin, Job(coin, 0)}) ||
      !f->WaitStderr("StartServer receive job! start", 30s)) {
    std::fprintf(stderr, "server %s did not start: %s\n", binary.c_str(), f->RawStderr().c_str());
    return nullptr;
  }
  return f;
}

// One closed-loop share phase of the holder's miners: server CPU time per
// acknowledged share in microseconds, the deferred database work included
// (the clock stops once the server is quiet again); 0 when none came back.
double SharePhase(Peer& holder, pid_t spid, int seconds) {
  const int64_t c0 = CpuNs(spid);
  holder.Send("shares " + std::to_string(seconds));
  std::istringstream s(holder.Expect("shares "));
  WaitQuiet(spid, 60s);
  const int64_t c1 = CpuNs(spid);
  long acks = 0, errors = 0;
  s >> acks >> errors;
  std::fprintf(stderr, "shares: %ld acknowledged in %d s, %ld refused\n", acks, seconds, errors);
  return acks > 0 ? static_cast<double>(c1 - c0) / 1e3 / static_cast<double>(acks) : 0;
}

// The real server with n authorized idle miners held by a holder process,
// ready for fan-out rounds.
struct ServerRig {
  std::unique_ptr<testenv::ServerFixture> server;
  std::unique_ptr<Peer> holder;
  pid_t spid = -1;
  pid_t intake_tid = -1;  // the busiest thread of the first round
  std::string coin;

  bool Start(const std::string& binary, const std::string& c, int n, int inspect_seconds,
             ServerFigures& out) {
    coin = c;
    server = StartServer(binary, coin);
    if (!server) return false;
    std::this_thread::sleep_for(1s);
    spid = server->pid();
    if (spid <= 0) return false;
    WaitQuiet(spid, 10s);
    const int64_t rss0 = RssBytes(spid);
    holder = std::make_unique<Peer>(std::vector<std::string>{
        "--hold", std::to_string(server->listen_port()), std::to_string(n), coin, "server"});
    std::string ready = holder->Expect("ready ");
    if (std::atoi(ready.c_str()) != n) {
      std::fprintf(stderr, "holder ready with %s of %d\n", ready.c_str(), n);
      return false;
    }
    out.settle_s = WaitQuiet(spid, 120s);
    out.rss_per_miner = static_cast<double>(RssBytes(spid) - rss0) / n;
    if (inspect_seconds > 0) {
      // Room for a profiler or a look at /proc before the rounds.
      std::fprintf(stderr, "server pid %d with %d miners, rounds in %d s\n", static_cast<int>(spid),
                   n, inspect_seconds);
      std::this_thread::sleep_for(std::chrono::seconds(inspect_seconds));
    }
    return true;
  }

  // Round r: a job published on the bus until the last miner has its
  // notify, in ms. place runs once the server is quiet, just before.
  // With at_wave, the job goes out as the server's next keepalive wave
  // reaches the holder; false when no wave came.
  bool Round(int n, int r, ServerFigures& out, const std::function<void()>& place = {},
             bool at_wave = false) {
    // Job 0 is the one the miners got at authorization: round 0 must bring
    // a new one ("alph" keeps the record of a job sent again).
    const int job = r + 1;
    WaitQuiet(spid, 30s);
    if (place) place();
    if (at_wave) {
      holder->Send("wave");
      if (holder->Expect("wave ") != "1") return false;
    }
    holder->Send("fan " + Marker(job));
    holder->Expect("armed");
    const std::map<int, ThreadUse> use0 = ThreadUses(spid);
    const int64_t t0 = NowNs();
    server->Publish({"job" + coin, Job(coin, job)});
    std::istringstream done(holder->Expect("done "));
    int64_t last = 0;
    int count = 0;
    int pings = 0;
    done >> last >> count >> out.line_bytes >> pings;
    out.pings.push_back(pings);
    if (count != n) std::fprintf(stderr, "fan-out round %d reached %d of %d\n", r, count, n);
    out.fanout_ms.push_back(static_cast<double>(last - t0) / 1e6);
    const ThreadUse intake = BusiestThread(use0, ThreadUses(spid));
    if (r == 0) intake_tid = intake.tid;
    out.intake_cpu_ms.push_back(static_cast<double>(intake.cpu_ns) / 1e6);
    out.intake_faults.push_back(static_cast<double>(intake.minflt));
    return true;
  }

  void Shares(int reps, int share_seconds, ServerFigures& out) {
    for (int r = 0; r < reps; r++) {
      const double us = SharePhase(*holder, spid, share_seconds);
      if (us > 0) out.cpu_us_per_share.push_back(us);
    }
  }

  void Stop() {
    holder.reset();
    server->Signal(SIGTERM);
    server->Wait(60s);
  }
};

// CPU per share (µs) of the server program at binary with n "nexa" miners,
// reps share phases of seconds each on one fresh server, into out.
bool RunShares(const std::string& binary, int n, int reps, int seconds, std::vector<double>& out) {
  ServerRig s;
  ServerFigures f;
  if (!s.Start(binary, "nexa", n, 0, f)) return false;
  s.Shares(reps, seconds, f);
  s.Stop();
  out = f.cpu_us_per_share;
  return true;
}

// CPU per share of this build's server and of the server at other, each
// rep a fresh server of each with n "nexa" miners, the two alternating so
// that both see the same machine.
bool CompareShares(const std::string& other, int n, int reps, int seconds,
                   std::vector<double>& this_us, std::vector<double>& other_us) {
  for (int r = 0; r < reps; r++) {
    const std::string binaries[2] = {POOL_SERVER_BIN, other};
    for (int b = 0; b < 2; b++) {
      std::vector<double> us;
      if (!RunShares(binaries[b], n, 1, seconds, us)) return false;
      if (!us.empty()) (b == 0 ? this_us : other_us).push_back(us[0]);
      std::fprintf(stderr, "shares, %s server, rep %d: %.1f us per share\n", b == 0 ? "this" : "base",
                   r + 1, us.empty() ? 0.0 : us[0]);
    }
  }
  return true;
}

struct FloorFigures {
  std::vector<double> fanout_ms;
  double rss_per_conn = 0;
};

// The bare sender with n connections to its own holder, ready for rounds.
struct FloorRig {
  std::unique_ptr<Peer> floor, holder;

  bool Start(int n, bool readers) {
    floor = std::make_unique<Peer>(
        std::vector<std::string>{"--floor-send", std::to_string(n), readers ? "readers" : "single"});
    const int port = std::atoi(floor->Expect("port ").c_str());
    holder = std::make_unique<Peer>(
        std::vector<std::string>{"--hold", std::to_string(port), std::to_string(n), "nexa", "bare"});
    return !holder->Expect("ready ").empty() && floor->Read() == "ready";
  }

  // Round r: the same line length written to every connection, in ms;
  // place runs first.
  void Round(int r, size_t line_bytes, FloorFigures& out, const std::function<void()>& place = {}) {
    if (place) place();
    holder->Send("fan " + Marker(r));
    holder->Expect("armed");
    const int64_t t0 = NowNs();
    floor->Send("send " + Marker(r) + " " + std::to_string(line_bytes));
    std::istringstream done(holder->Expect("done "));
    int64_t last = 0;
    done >> last;
    floor->Expect("sent");
    out.fanout_ms.push_back(static_cast<double>(last - t0) / 1e6);
  }
};

// Round r brings every miner its (r + 2)th job: the one sent at
// authorization is the first, round 0's the second.
int MinersJob(int r) { return r + 2; }

// Whether round r makes every miner's job records grow their blocks: they
// hold one job in a block of its own, then 8, then twice as many each time
// they are full, so the 2nd, 9th, 17th, 33rd ... job maps and faults in
// fresh memory for every miner at once. A long-running server has long
// passed those (its records hold at most 300 jobs or 300 s of them), so
// such rounds are taken but not counted; their times are printed apart.
bool GrowsJobRecords(int r) {
  const int before = MinersJob(r) - 1;  // jobs held when this one comes
  return before >= 8 && (before & (before - 1)) == 0;
}

// The fan-out of coin at n miners: the server and both floors set up side
// by side, their rounds taken in turn, so that a slow spell of the shared
// machine reaches all three alike rather than one of them.
bool RunFanOut(const std::string& binary, const std::string& coin, int n, int reps,
               int wave_reps, int inspect_seconds, bool pin, ServerFigures& server,
               FloorFigures& readers, FloorFigures& single) {
  ServerRig s;
  FloorRig fr, fs;
  if (!s.Start(binary, coin, n, inspect_seconds, server) || !fr.Start(n, true) || !fs.Start(n, false))
    return false;
  // A first round for each, not counted: it is every miner's second job,
  // at which its job records grow their blocks (again at the 9th, 17th
  // ...), and it sizes the log writers' buffers. Printed apart.
  {
    ServerFigures first;
    FloorFigures ignored;
    s.Round(n, 0, first);
    server.first_round_ms = first.fanout_ms.empty() ? 0 : first.fanout_ms[0];
    server.first_round_faults = first.intake_faults.empty() ? 0 : first.intake_faults[0];
    server.line_bytes = first.line_bytes;
    WaitQuiet(s.spid, 30s);
    fr.Round(0, server.line_bytes, ignored);
    WaitQuiet(s.spid, 30s);
    fs.Round(0, server.line_bytes, ignored);
  }
  // Each counted round has its sender on the CPU that is fastest at the
  // time and the other busy threads off it (see scale_cpus.h).
  const std::vector<pid_t> busy = {s.spid, s.holder->pid(), fr.holder->pid(), fs.holder->pid()};
  auto on_fastest = [&](pid_t sender) -> std::function<void()> {
    if (!pin) return {};
    return [&busy, sender] { (void)PlaceRound(sender, busy); };
  };
  // A round that met a keepalive wave (the server pings every miner every
  // 20 s, all at once for miners that came together) measured the fan-out
  // beside thousands of pongs, a load the floors never see: it is printed
  // apart and taken again, at most reps times.
  int r = 1;
  for (int counted = 0, waves = 0; counted < reps && waves <= reps; r++) {
    ServerFigures one;
    FloorFigures a, b;
    s.Round(n, r, one, on_fastest(s.intake_tid));
    WaitQuiet(s.spid, 30s);
    fr.Round(r, server.line_bytes, a, on_fastest(fr.floor->pid()));
    WaitQuiet(s.spid, 30s);
    fs.Round(r, server.line_bytes, b, on_fastest(fs.floor->pid()));
    const double ms = one.fanout_ms.back();
    const int pings = one.pings.back();
    const char* apart = nullptr;
    if (GrowsJobRecords(r)) {
      server.growth_rounds.push_back({MinersJob(r), ms, one.intake_faults.back()});
      apart = "job records grow";
    } else if (pings > 0) {
      server.wave_rounds.push_back({pings, ms});
      waves++;
      apart = "keepalive wave";
    } else {
      counted++;
      AppendRound(server, one);
      readers.fanout_ms.push_back(a.fanout_ms.back());
      single.fanout_ms.push_back(b.fanout_ms.back());
    }
    // Round by round, to see a slow spell among the figures.
    std::fprintf(stderr,
                 "%s %d round %d%s%s%s: server %.1f ms (intake CPU %.1f ms, %.0f page faults, %d "
                 "pings answered), floors %.1f / %.1f ms\n",
                 coin.c_str(), n, r, apart ? ", not counted (" : "", apart ? apart : "",
                 apart ? ")" : "", ms, one.intake_cpu_ms.back(), one.intake_faults.back(), pings,
                 a.fanout_ms.back(), b.fanout_ms.back());
  }
  // Rounds published as a wave begins. A round at which the job records
  // grow is taken first, apart, as above. r counts the jobs published, so
  // a try that met no wave (and published none) leaves it.
  for (int taken = 0, tries = 0; taken < wave_reps && tries < 2 * wave_reps;) {
    ServerFigures one;
    if (GrowsJobRecords(r)) {
      s.Round(n, r, one, on_fastest(s.intake_tid));
      server.growth_rounds.push_back({MinersJob(r), one.fanout_ms.back(), one.intake_faults.back()});
      r++;
      continue;
    }
    tries++;
    if (!s.Round(n, r, one, on_fastest(s.intake_tid), true)) {
      std::fprintf(stderr, "%s %d: no keepalive wave came\n", coin.c_str(), n);
      continue;
    }
    r++;
    taken++;
    server.wave_start_rounds.push_back({one.pings.back(), one.fanout_ms.back()});
    std::fprintf(stderr, "%s %d round %d, at a keepalive wave: server %.1f ms (%d pings answered)\n",
                 coin.c_str(), n, r - 1, one.fanout_ms.back(), one.pings.back());
  }
  fr = {};
  fs = {};
  s.Stop();
  return true;
}

bool RunFloorThreads(int n, FloorFigures& out) {
  Peer floor({"--floor-threads", std::to_string(n)});
  int port = std::atoi(floor.Expect("port ").c_str());
  std::this_thread::sleep_for(200ms);
  const int64_t rss0 = RssBytes(floor.pid());
  Peer holder({"--hold", std::to_string(port), std::to_string(n), "nexa", "auth"});
  if (std::atoi(holder.Expect("ready ").c_str()) != n || floor.Read() != "ready") return false;
  std::this_thread::sleep_for(500ms);
  out.rss_per_conn = static_cast<double>(RssBytes(floor.pid()) - rss0) / n;
  return true;
}

std::vector<double> RunFloorDb(int reps, int rows) {
  std::vector<double> v;
  for (int r = 0; r < reps; r++) {
    Peer p({"--floor-db", std::to_string(rows)});
    std::string ns = p.Expect("cpu_ns_per_row ");
    if (!ns.empty()) v.push_back(std::atof(ns.c_str()) / 1e3);
  }
  return v;
}

// Round by round, server[i] / floor[i]: the rounds were taken in turn, so a
// slow spell of the machine that reaches both cancels out of each ratio.
std::vector<double> PairedRatios(const std::vector<double>& server,
                                 const std::vector<double>& floor) {
  std::vector<double> v;
  for (size_t i = 0; i < server.size() && i < floor.size(); i++)
    if (floor[i] > 0) v.push_back(server[i] / floor[i]);
  return v;
}

void PairedRow(const std::vector<double>& server, const std::vector<double>& floor,
               const char* unit) {
  const Stat r = Summarise(PairedRatios(server, floor));
  std::printf("%-44s %-23s %-23s %5.2f / %-5.2f %s\n", "  ratio of each round to its floor's", "",
              "", r.min, r.median, unit);
}

void Row(const std::string& what, const Stat& server, const Stat& floor, const char* unit) {
  std::printf("%-44s %10.1f / %-10.1f %10.1f / %-10.1f %5.2f / %-5.2f %s\n", what.c_str(),
              server.min, server.median, floor.min, floor.median,
              floor.min > 0 ? server.min / floor.min : 0,
              floor.median > 0 ? server.median / floor.median : 0, unit);
}

int Driver(const std::map<std::string, std::string>& opt) {
  auto get = [&](const std::string& k, const std::string& def) {
    auto it = opt.find(k);
    return it == opt.end() ? def : it->second;
  };
  const std::vector<int> counts = IntList(get("miners", "1000,10000"));
  const std::vector<std::string> coins = TextList(get("coins", "nexa,alph"));
  const int reps = std::max(1, std::atoi(get("reps", "3").c_str()));
  const int share_miners = std::atoi(get("share-miners", "1000").c_str());
  const int share_seconds = std::atoi(get("share-seconds", "10").c_str());
  const int inspect_seconds = std::atoi(get("inspect-seconds", "0").c_str());
  const int wave_reps = std::max(0, std::atoi(get("wave-rounds", "0").c_str()));
  const std::string base_server = get("base-server", "");
  const std::string server_bin = get("server", POOL_SERVER_BIN);
  const std::string pin_opt = get("pin", "fastest");
  if (pin_opt != "fastest" && pin_opt != "none") {
    std::fprintf(stderr, "--pin takes fastest or none\n");
    return 2;
  }
  const bool pin = pin_opt == "fastest";

  std::printf("machine: %s\n", Machine().c_str());
  std::printf("repetitions: %d; figures are min / median\n", reps);
  std::printf("fan-out senders: %s\n\n",
              pin ? "each round on the fastest CPU at the time, other busy threads off it"
                  : "not placed");
  std::fflush(stdout);

  std::map<int, FloorFigures> threads_floor;
  for (int n : counts) {
    if (!RunFloorThreads(n, threads_floor[n])) {
      std::fprintf(stderr, "thread floor failed at %d\n", n);
      return 1;
    }
  }
  struct Result {
    std::string coin;
    int n;
    ServerFigures server;
    FloorFigures send_floor;         // with a reader thread per connection
    FloorFigures send_floor_single;  // the sending thread only
  };
  std::vector<Result> results;
  for (const std::string& coin : coins) {
    for (int n : counts) {
      Result res{coin, n, {}, {}, {}};
      if (!RunFanOut(server_bin, coin, n, reps, wave_reps, inspect_seconds, pin, res.server,
                     res.send_floor, res.send_floor_single)) {
        std::fprintf(stderr, "run failed: %s, %d miners\n", coin.c_str(), n);
        return 1;
      }
      std::fprintf(stderr, "%s %d miners: settled %.1f s after authorization\n", coin.c_str(), n,
                   res.server.settle_s);
      results.push_back(std::move(res));
    }
  }
  // The share phase comes after every fan-out rig, on a server of its own:
  // the rig that came right after it ran 5 to 10 % off, either way.
  for (Result& r : results) {
    if (share_seconds <= 0 || r.coin != "nexa" || r.n != share_miners) continue;
    if (!RunShares(server_bin, r.n, reps, share_seconds, r.server.cpu_us_per_share)) {
      std::fprintf(stderr, "share phase failed\n");
      return 1;
    }
  }
  std::vector<double> this_us, base_us;
  if (!base_server.empty() && share_seconds > 0 &&
      !CompareShares(base_server, share_miners, reps, share_seconds, this_us, base_us)) {
    std::fprintf(stderr, "share comparison with %s failed\n", base_server.c_str());
    return 1;
  }
  std::vector<double> db_floor;
  bool shares = !this_us.empty();
  for (const Result& r : results) shares = shares || !r.server.cpu_us_per_share.empty();
  if (shares) db_floor = RunFloorDb(reps, 2000);

  std::printf("%-44s %-23s %-23s %-13s\n", "figure", "server", "floor", "ratio");
  for (const Result& r : results) {
    Row("job fan-out, " + r.coin + ", " + std::to_string(r.n) + " miners (ms)", Summarise(r.server.fanout_ms),
        Summarise(r.send_floor.fanout_ms), "floor: reader threads");
    PairedRow(r.server.fanout_ms, r.send_floor.fanout_ms, "floor: reader threads");
    Row("  the same", Summarise(r.server.fanout_ms), Summarise(r.send_floor_single.fanout_ms),
        "floor: single thread");
    PairedRow(r.server.fanout_ms, r.send_floor_single.fanout_ms, "floor: single thread");
    const Stat cpu = Summarise(r.server.intake_cpu_ms);
    std::printf("%-44s %10.1f / %-10.1f\n", "  CPU time of the job intake thread (ms)", cpu.min,
                cpu.median);
    const Stat faults = Summarise(r.server.intake_faults);
    std::printf("%-44s %10.0f / %-10.0f\n", "  its page faults", faults.min, faults.median);
    std::printf("%-44s %10.1f ms, %.0f page faults\n", "  first round, not counted",
                r.server.first_round_ms, r.server.first_round_faults);
    for (const ServerFigures::GrowthRound& g : r.server.growth_rounds) {
      const std::string what = "  round of the " + std::to_string(g.job) + "th job, not counted";
      std::printf("%-44s %10.1f ms, %.0f page faults\n", what.c_str(), g.ms, g.faults);
    }
    for (const ServerFigures::WaveRound& w : r.server.wave_rounds)
      std::printf("%-44s %10.1f ms, %d pings answered meanwhile\n",
                  "  round in a keepalive wave, not counted", w.ms, w.pings);
    if (!r.server.wave_start_rounds.empty()) {
      std::vector<double> ms, pings;
      for (const ServerFigures::WaveRound& w : r.server.wave_start_rounds) {
        ms.push_back(w.ms);
        pings.push_back(w.pings);
      }
      const Stat t = Summarise(ms), p = Summarise(pings), quiet = Summarise(r.server.fanout_ms);
      std::printf("%-44s %10.1f / %-10.1f %6.0f / %-6.0f pings  %5.2f / %-5.2f x the counted median\n",
                  "  at a keepalive wave's start, not counted", t.min, t.median, p.min, p.median,
                  quiet.median > 0 ? t.min / quiet.median : 0,
                  quiet.median > 0 ? t.median / quiet.median : 0);
    }
  }
  for (const Result& r : results) {
    const double f = threads_floor[r.n].rss_per_conn / 1024;
    Row("RSS per idle miner, " + r.coin + ", " + std::to_string(r.n) + " (KiB)",
        {r.server.rss_per_miner / 1024, r.server.rss_per_miner / 1024}, {f, f}, "");
  }
  for (const Result& r : results) {
    if (r.server.cpu_us_per_share.empty()) continue;
    Row("CPU per share, " + r.coin + ", " + std::to_string(r.n) + " miners (us)",
        Summarise(r.server.cpu_us_per_share), Summarise(db_floor), "");
  }
  if (!this_us.empty()) {
    const std::string what = "CPU per share, nexa, " + std::to_string(share_miners) + " miners (us)";
    Row(what + ", alternating", Summarise(this_us), Summarise(db_floor), "");
    std::printf("%-44s %10.1f / %-10.1f %10.1f / %-10.1f %5.2f / %-5.2f\n",
                "  the same against the base server", Summarise(this_us).min, Summarise(this_us).median,
                Summarise(base_us).min, Summarise(base_us).median,
                Summarise(base_us).min > 0 ? Summarise(this_us).min / Summarise(base_us).min : 0,
                Summarise(base_us).median > 0 ? Summarise(this_us).median / Summarise(base_us).median : 0);
    std::printf("base server: %s\n", base_server.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--hold" && a.size() == 5)
    return scalebench::RunHolder(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), a[3], a[4]);
  if (!a.empty() && a[0] == "--floor-send" && a.size() == 3)
    return scalebench::RunFloorSend(std::atoi(a[1].c_str()), a[2] == "readers");
  if (!a.empty() && a[0] == "--floor-threads" && a.size() == 2)
    return scalebench::RunFloorThreads(std::atoi(a[1].c_str()));
  if (!a.empty() && a[0] == "--floor-db" && a.size() == 2)
    return scalebench::RunFloorDb(std::atoi(a[1].c_str()));

  std::map<std::string, std::string> opt;
  for (const std::string& s : a) {
    if (s.rfind("--", 0) != 0 || s.find('=') == std::string::npos) {
      std::fprintf(stderr,
                   "usage: %s [--miners=1000,10000] [--coins=nexa,alph] [--reps=3] "
                   "[--share-miners=1000] [--share-seconds=10] [--inspect-seconds=0] "
                   "[--base-server=PATH] [--server=PATH] [--pin=fastest|none] [--wave-rounds=0]\n",
                   argv[0]);
      return 2;
    }
    opt[s.substr(2, s.find('=') - 2)] = s.substr(s.find('=') + 1);
  }
  scalebench::RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  return Driver(opt);
}
