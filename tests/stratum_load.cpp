// stratum_load: opens many miner connections to a running server on
// 127.0.0.1, authorizes each as user<i>.r, waits for the first job, then
// holds the connections and counts the jobs that reach all of them.
//
//   stratum_load PORT CONNECTIONS [HOLD_SECONDS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/stratum_client.h"

// Raises its own descriptor limit, then drives one StratumSwarm through connecting, authorizing
// and holding, with the first two steps timed. The exit status is 2 for missing arguments, 1 when
// Open fails or some connection is not authorized, and 0 otherwise; what is counted during the
// hold is printed but does not change it.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS [HOLD_SECONDS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const size_t n = static_cast<size_t>(std::atol(argv[2]));
  const int hold = argc > 3 ? std::atoi(argv[3]) : 0;

  rlimit rl{};
  // Each connection takes a descriptor, so the soft limit is raised to the hard one, the most an
  // unprivileged process may set.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  testenv::StratumSwarm swarm;
  std::string err;
  auto t0 = Clock::now();
  if (!swarm.Open(port, n, &err)) {
    std::fprintf(stderr, "opened %zu of %zu: %s\n", swarm.size(), n, err.c_str());
    return 1;
  }
  auto t1 = Clock::now();
  swarm.SendEach([](size_t i) {
    return "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"user" + std::to_string(i) +
           ".r\",\"x\"]}\n";
  });
  // Each request has id 1, so this one reply text fits all connections.
  size_t authorized = swarm.WaitEach("{\"result\":true,\"id\":1,\"error\":null}", std::chrono::seconds(120));
  auto t2 = Clock::now();
  std::printf("connections %zu: connect %lld ms, authorized %zu in %lld ms\n", n, ms(t1 - t0),
              authorized, ms(t2 - t1));

  // Without HOLD_SECONDS the end has already come when the loop tests it, so nothing is polled.
  auto end = Clock::now() + std::chrono::seconds(hold);
  swarm.Mark();
  while (Clock::now() < end) swarm.Poll(std::chrono::milliseconds(200));
  std::printf("held %d s: notify at %zu, ping at %zu, closed %zu\n", hold,
              swarm.Count("\"mining.notify\""), swarm.Count("\"mining.ping\""), swarm.ClosedCount());
  return authorized == n ? 0 : 1;
}
