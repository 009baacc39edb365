/*
 * Measures which allowed CPU runs fastest right now and pins threads to match through
 * sched_setaffinity. PlaceRound takes the list from AllowedCpus, lets FastestCpu time a loop on
 * each, then moves the busy processes to the remaining CPUs and the sender to the winner. No state
 * is kept between calls, so each round probes afresh.
 */
#include "bench/scale_cpus.h"

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/scale_peers.h"

namespace scalebench {
namespace {

cpu_set_t SetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// A dependent chain of adds the compiler cannot fold: about 2 ms on an
// unshared CPU of the benchmark machine.
int64_t BusyLoopNs() {
  const int64_t t0 = NowNs();
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < 2'000'000; i++) x = x + i;
  return NowNs() - t0;
}

}  // namespace

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

int FastestCpu(const std::vector<int>& cpus) {
  // The probe pins the calling thread to one CPU after another, so its own mask is kept here and
  // put back before returning.
  cpu_set_t saved;
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0) return -1;
  int best = -1;
  int64_t best_ns = INT64_MAX;
  for (int c : cpus) {
    if (!SetThreadCpus(0, {c})) continue;
    // The first loop pays for the move; the second is the figure.
    (void)BusyLoopNs();
    const int64_t ns = BusyLoopNs();
    if (ns < best_ns) {
      best_ns = ns;
      best = c;
    }
  }
  (void)::sched_setaffinity(0, sizeof saved, &saved);
  return best;
}

bool SetThreadCpus(pid_t tid, const std::vector<int>& cpus) {
  const cpu_set_t set = SetOf(cpus);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

int SetProcessCpus(pid_t pid, const std::vector<int>& cpus, pid_t skip) {
  int placed = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  // With ec passed, a process that has already gone gives an empty walk and a result of 0 instead
  // of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (tid > 0 && tid != skip && SetThreadCpus(tid, cpus)) placed++;
  }
  return placed;
}

int PlaceRound(pid_t sender_tid, const std::vector<pid_t>& busy_processes) {
  const std::vector<int> all = AllowedCpus();
  // Two CPUs are the minimum: with one, rest would be empty, and the kernel refuses an empty mask.
  if (all.size() < 2 || sender_tid <= 0) return -1;
  const int cpu = FastestCpu(all);
  if (cpu < 0) return -1;
  std::vector<int> rest;
  for (int c : all)
    if (c != cpu) rest.push_back(c);
  for (pid_t p : busy_processes)
    if (p > 0) (void)SetProcessCpus(p, rest, sender_tid);
  return SetThreadCpus(sender_tid, {cpu}) ? cpu : -1;
}

}  // namespace scalebench
