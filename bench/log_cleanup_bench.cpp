// Cost of the clean-up after a rotation when many logs share one folder
// (the per-miner logs of ./logs/<coin>/), at several numbers of logs.
//
//   build/<dir>/bench/log_cleanup_bench [runs] [logs...]   (default 3 1000 10000)
//
// Every log has three backups and keeps three (MaxBackups 3), so each
// rotation's clean-up removes one backup. A rotation is made for real by
// RotatingFile (the file is made sparse just below the 1 MiB limit, so one
// short line rotates it). Two orders:
//   one by one: each rotation's clean-up is waited for before the next
//     rotation (a rotation now and then, each served at once);
//   burst:      all logs rotate, then the clean-up is waited for.
// Floor, in the same run: the same rotations with a configuration that
// asks for no clean-up, plus one bare unlink(2) per log (the removal the
// clean-up has to make). Prints min / median microseconds per rotation and
// the ratio of the medians to the floor; a cost that does not grow with
// the number of logs keeps the ratio flat from row to row.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "internal/utility/config.h"
#include "internal/utility/log_backup.h"
#include "internal/utility/log_cleanup.h"
#include "internal/utility/rotating_file.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/logcleanupbench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
  }
  [[nodiscard]] std::string File(int i) const { return path + "/m" + std::to_string(i) + ".log"; }
};

void Touch(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
  ::close(fd);
}

// n logs in a fresh folder, each just below its limit, with three backups
// made 1, 2 and 3 hours before the time returned; the folder already read
// once by the clean-up.
int64_t Prepare(const Dir& d, int n, const utility::LogRotateConfig& cfg) {
  const int64_t now = utility::NowUnixMs();
  for (int i = 0; i < n; i++) {
    Touch(d.File(i), (1 << 20) - 8);
    for (int h = 1; h <= 3; h++) Touch(utility::LogBackupName(d.File(i), now - h * 3600000), 4);
  }
  utility::log_cleanup::Request(d.File(0), cfg);
  utility::log_cleanup::WaitIdle();
  return now;
}

// Rotates log i (one line past its limit).
void Rotate(const Dir& d, int i, const utility::LogRotateConfig& cfg) {
  utility::RotatingFile f(d.File(i), cfg);
  bool rotated = false;
  std::string err;
  if (!f.Write("a line past the limit\n", &rotated, &err) || !rotated) {
    std::fprintf(stderr, "no rotation of %s: %s\n", d.File(i).c_str(), err.c_str());
    std::abort();
  }
}

double Micros(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// Microseconds per rotation of n logs with clean-up cfg, waiting for each
// rotation's clean-up (wait_each) or for all of them at the end.
double WithCleanup(int n, const utility::LogRotateConfig& cfg, bool wait_each) {
  Dir d;
  (void)Prepare(d, n, cfg);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    Rotate(d, i, cfg);
    utility::log_cleanup::Request(d.File(i), cfg);
    if (wait_each) utility::log_cleanup::WaitIdle();
  }
  utility::log_cleanup::WaitIdle();
  return Micros(t0, n);
}

// Microseconds per rotation: the floor, one by one, burst.
struct Run {
  double floor, one_by_one, burst;
};

Run Once(int n) {
  utility::LogRotateConfig none;
  none.MaxSize = 1;
  utility::LogRotateConfig keep3 = none;
  keep3.MaxBackups = 3;
  Run r{};
  {
    Dir d;
    const int64_t now = Prepare(d, n, none);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
      Rotate(d, i, none);
      ::unlink(utility::LogBackupName(d.File(i), now - 3 * 3600000).c_str());
    }
    r.floor = Micros(t0, n);
  }
  r.one_by_one = WithCleanup(n, keep3, true);
  r.burst = WithCleanup(n, keep3, false);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int a = 2; a < argc; a++) sizes.push_back(std::max(1, std::atoi(argv[a])));
  if (sizes.empty()) sizes = {1000, 10000};
  std::printf("log_cleanup_bench: %d runs, microseconds per rotation, min / median\n", runs);
  std::printf("  %8s %21s %21s %21s %8s %8s\n", "logs", "floor", "one by one", "burst",
              "1by1/fl", "burst/fl");
  for (int n : sizes) {
    std::vector<double> fl, one, burst;
    for (int k = 0; k < runs; k++) {
      Run r = Once(n);
      fl.push_back(r.floor);
      one.push_back(r.one_by_one);
      burst.push_back(r.burst);
    }
    Stat f = Summarise(fl), o = Summarise(one), b = Summarise(burst);
    std::printf("  %8d %10.1f / %8.1f %10.1f / %8.1f %10.1f / %8.1f %8.2f %8.2f\n", n, f.min,
                f.median, o.min, o.median, b.min, b.median, o.median / f.median,
                b.median / f.median);
  }
  return 0;
}
