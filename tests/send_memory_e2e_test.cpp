// The memory that output waiting for miners takes, end to end: the real
// server program, thousands of real TCP miners that authorize and then
// never read, with small and large lines waiting for each of them. The
// server's /proc/<pid>/maps and RSS are watched before, during and after
// their close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_entries.h"
#include "tests/support/server_fixture.h"
#include "tests/support/stratum_client.h"

namespace {

using namespace std::chrono_literals;
using testenv::ServerFixture;
using testenv::ServerOptions;
using testenv::StratumConn;

// An "alph" job whose notify line carries txs hex digits of transactions.
std::string Job(const std::string& id, size_t txs) {
  return "{\"jobId\":\"" + id +
         "\",\"fromGroup\":0,\"toGroup\":1,\"headerBlob\":\"aaaaaaaaaaaaaaaa\",\"txsBlob\":\"" +
         std::string(txs, 'd') + "\",\"height\":5,\"targetBlob\":\"00ff\"}";
}

std::string Authorize(const std::string& worker) {
  return "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"" + worker + "\",\"x\"]}\n";
}

// What the server holds now.
struct Usage {
  size_t maps = 0;  // lines of /proc/<pid>/maps: one per mapping
  long rss_kib = 0;
  size_t fds = 0;
};

size_t Mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

long StatusKib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

Usage UsageOf(pid_t pid) {
  return {Mappings(pid), StatusKib(pid, "VmRSS:"), testenv::ProcEntries(pid, "fd")};
}

// Started, with a first job and its listener answering.
bool StartPool(ServerFixture& f) {
  if (!f.Start() || !f.WaitSubscribed(30s)) return false;
  if (!f.Publish({"jobalph", Job("job0", 0)})) return false;
  if (!f.WaitStderr("StartServer receive job! start", 20s)) return false;
  for (int i = 0; i < 200 && f.Running(); i++) {
    std::string err;
    if (auto c = StratumConn::Connect(f.listen_port(), &err)) {
      return c->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n") &&
             c->ReadLine(10s).value_or("") == "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n";
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Thousands of miners stop reading while jobs keep coming: the rest of a
// 64 KB line waits for every one of them, and lines of about 300 bytes
// pile up behind it. Then most of them go away, in another order than
// their lines came (a farm whose rigs restart), and the time limit closes
// the rest. However many lines wait, each such miner adds at most one
// mapping to the server (its threads' stacks are there before the jobs),
// during the close cascade too; once they have all gone, the mappings and
// the RSS are back near where they were.
TEST(SendMemory, WaitingOutputTakesAMappingPerMinerAndGoesBack) {
  constexpr size_t kMute = 2000;
  constexpr int kSmallJobs = 20;
  constexpr size_t kLargeTxs = 64000, kSmallTxs = 100;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kMute + 200)
    GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);

  ServerOptions o;
  o.binary = POOL_SERVER_BIN;
  o.coin = "alph";
  o.log_level = "warn";  // a debug line per notify would swamp the log
  ServerFixture f(o);
  ASSERT_TRUE(StartPool(f)) << f.RawStderr();
  const pid_t pid = f.pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(500ms);
  const Usage start = UsageOf(pid);

  // A small receive window and a real link's segments: the server's socket
  // takes some KiB, and all the rest waits in the server.
  std::vector<std::unique_ptr<StratumConn>> mute;
  std::string err;
  for (size_t i = 0; i < kMute; i++) {
    mute.push_back(StratumConn::Connect(f.listen_port(), &err, 4096, 1448));
    ASSERT_TRUE(mute.back()) << i << " " << err;
    ASSERT_TRUE(mute.back()->Send(Authorize("mute" + std::to_string(i) + ".r")));
  }
  for (size_t i = 0; i < kMute; i++)
    ASSERT_TRUE(mute[i]->ReadUntil("\"mining.notify\"", 120s).has_value()) << i;
  // It reads: a job has been handed to every miner once it has it.
  auto reader = StratumConn::Connect(f.listen_port(), &err);
  ASSERT_TRUE(reader) << err;
  ASSERT_TRUE(reader->Send(Authorize("reader.r")));
  ASSERT_TRUE(reader->ReadUntil("\"mining.notify\"", 30s).has_value());
  std::this_thread::sleep_for(500ms);
  const Usage connected = UsageOf(pid);

  std::atomic<bool> stop{false};
  std::atomic<size_t> peak{connected.maps};
  std::thread sampler([&] {
    while (!stop.load()) {
      const size_t n = Mappings(pid);
      if (n > peak.load()) peak.store(n);
      std::this_thread::sleep_for(10ms);
    }
  });
  // Two large lines fill each socket nearly (they wait little or not at
  // all, so the time limit has hardly begun); the rest of the third waits,
  // and small ones pile up behind it, well within the time limit.
  auto job = [&](const std::string& id, size_t txs) {
    return f.Publish({"jobalph", Job(id, txs)}) && reader->ReadUntil("\"" + id + "\"", 60s).has_value();
  };
  ASSERT_TRUE(job("fill1", kLargeTxs));
  ASSERT_TRUE(job("fill2", kLargeTxs));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(job("large", kLargeTxs));
  int small = 0;
  while (small < kSmallJobs && std::chrono::steady_clock::now() - first < 6s)
    ASSERT_TRUE(job("small" + std::to_string(++small), kSmallTxs)) << small;
  const size_t filled = Mappings(pid);
  std::vector<size_t> order(kMute);
  for (size_t i = 0; i < kMute; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(40));
  for (size_t k = 0; k < kMute * 2 / 3; k++) mute[order[k]]->Close();
  // All are gone when the server's descriptors are back.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (testenv::ProcEntries(pid, "fd") > start.fds + 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2s);  // the last tasks end
  stop.store(true);
  sampler.join();
  const Usage after = UsageOf(pid);

  std::printf("%d small lines behind the large one\n", small);
  std::printf("mappings: %zu before the miners, %zu with them connected, %zu with lines waiting, "
              "peak %zu, %zu after\n",
              start.maps, connected.maps, filled, peak.load(), after.maps);
  std::printf("RSS MiB: %ld before the miners, %ld with them connected, %ld after (peak %ld)\n",
              start.rss_kib >> 10, connected.rss_kib >> 10, after.rss_kib >> 10,
              StatusKib(pid, "VmHWM:") >> 10);
  std::printf("descriptors: %zu before, %zu connected, %zu after\n", start.fds, connected.fds,
              after.fds);
  EXPECT_LE(after.fds, start.fds + 20);
  EXPECT_GE(small, 5);
  EXPECT_LE(peak.load(), connected.maps + kMute + 200);
  // What stays is the C library's: its cache of freed thread stacks and its
  // heaps.
  EXPECT_LE(after.maps, start.maps + (connected.maps - start.maps) / 4);
  long slack_mib = 64;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks back (256 MiB by default) and keeps
  // its own allocator's freed pages mapped; on a loaded machine more of the
  // fill's heap is still in flight when the miners go. The mapping counts
  // above hold the send buffers to account there; a Release build shows
  // RSS itself coming back.
  slack_mib += 256 + 128;
#endif
  EXPECT_LE(after.rss_kib, connected.rss_kib + (slack_mib << 10));
  for (size_t k = kMute * 2 / 3; k < kMute; k++) EXPECT_TRUE(mute[order[k]]->WaitClosed(10s)) << k;
  f.Signal(SIGTERM);
  f.Wait(30s);
  const std::string serr = f.RawStderr();
  for (const char* s : {"AddressSanitizer", "runtime error", "ThreadSanitizer", "LeakSanitizer"})
    EXPECT_EQ(serr.find(s), std::string::npos) << serr.substr(0, 4000);
}

}  // namespace
