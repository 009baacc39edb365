// Per-miner log cost: the caller's side of one line (what a connection or
// the job intake pays) and the time until the lines of 10,000 miners are
// in their files, each against a bare program doing the same I/O in the
// same run.
//
//   build/<dir>/bench/miner_log_bench [miners] [runs]
//
// The writer runs with the server's settings (coin::MinerLogOptions).
// Floors: a bare write(2) of the finished line to a file held open (the
// cheapest way a caller could write it itself); the same lines appended to
// the miners' files with open, write, close per line (the I/O when
// descriptors are bounded below the number of miners); and the same lines
// written to every file held open (no bound). Prints min / median of the
// runs and the ratios of the medians.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "internal/server/coin/miner_log.h"
#include "internal/utility/log_file_writer.h"
#include "internal/utility/zonedtime.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0, double unit_ns) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
         unit_ns;
}

// A "mining.notify" line as the server sends it.
std::string NotifyText(int i) {
  return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"" + std::to_string(1000 + i) +
         "\",\"" + std::string(64, 'a') + "\",\"1d00ffff\",1700000000,true]}\n";
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/minerlogbench.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
  }
  std::string File(int i) const { return path + "/u_m" + std::to_string(i) + "_0.log"; }
};

void Print(const char* what, const char* unit, Stat s) {
  std::printf("  %-58s %10.1f / %10.1f %s\n", what, s.min, s.median, unit);
}

void Ratio(const char* what, Stat a, Stat floor) {
  std::printf("  %-58s %10.2f / %10.2f\n", what, a.min / floor.min, a.median / floor.median);
}

}  // namespace

int main(int argc, char** argv) {
  const int miners = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  Dir dir;
  std::vector<std::string> texts;
  std::vector<std::string> lines;  // the finished lines, for the floors
  for (int i = 0; i < miners; i++) {
    texts.push_back(NotifyText(i));
    lines.push_back(coin::MinerLog::FormatLine(texts.back(), utility::ZonedTime::Now()));
  }

  // The writer as the server configures it.
  const utility::LogFileWriter::Options opt = coin::MinerLogOptions();
  utility::LogFileWriter writer(opt);
  std::vector<std::unique_ptr<coin::MinerLog>> logs;
  std::vector<std::shared_ptr<utility::LogFile>> files;
  for (int i = 0; i < miners; i++) {
    files.push_back(writer.Open(dir.File(i), utility::LogRotateConfig{}));
    logs.push_back(std::make_unique<coin::MinerLog>(files.back()));
  }
  writer.Flush();

  std::vector<double> caller_ns, all_ms, bare_write_ns, bare_reopen_ms, bare_open_ms, old_ns;
  int scratch = ::open((dir.path + "/bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (int r = 0; r < runs; r++) {
    // One job fan-out: a line for each miner, then until all are written.
    auto t0 = Clock::now();
    for (int i = 0; i < miners; i++) logs[i]->Info(texts[i]);
    caller_ns.push_back(Since(t0, 1) / miners);
    writer.Flush();
    all_ms.push_back(Since(t0, 1e6));

    t0 = Clock::now();
    for (int i = 0; i < miners; i++) {
      if (::write(scratch, lines[i].data(), lines[i].size()) < 0) return 1;
    }
    bare_write_ns.push_back(Since(t0, 1) / miners);

    t0 = Clock::now();
    for (int i = 0; i < miners; i++) {
      int fd = ::open(dir.File(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, lines[i].data(), lines[i].size()) < 0) return 1;
      ::close(fd);
    }
    bare_reopen_ms.push_back(Since(t0, 1e6));
  }
  ::close(scratch);

  // Every file held open: no descriptor bound.
  {
    std::vector<int> fds;
    for (int i = 0; i < miners; i++)
      fds.push_back(::open(dir.File(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    for (int r = 0; r < runs; r++) {
      auto t0 = Clock::now();
      for (int i = 0; i < miners; i++) {
        if (fds[i] < 0 || ::write(fds[i], lines[i].data(), lines[i].size()) < 0) return 1;
      }
      bare_open_ms.push_back(Since(t0, 1e6));
    }
    for (int fd : fds) ::close(fd);
  }

  // The earlier way, for comparison: the caller formats the line and
  // opens, appends to and closes the file itself.
  for (int r = 0; r < runs; r++) {
    auto t0 = Clock::now();
    for (int i = 0; i < miners; i++) {
      const std::string line = coin::MinerLog::FormatLine(texts[i], utility::ZonedTime::Now());
      int fd = ::open(dir.File(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) return 1;
      ::close(fd);
    }
    old_ns.push_back(Since(t0, 1) / miners);
  }

  const Stat caller = Summarise(caller_ns), all = Summarise(all_ms),
             bare_write = Summarise(bare_write_ns), bare_reopen = Summarise(bare_reopen_ms),
             bare_open = Summarise(bare_open_ms), earlier = Summarise(old_ns);
  std::printf("miner_log_bench: %d miners, %zu-byte lines, %d runs, min / median\n", miners,
              lines[0].size(), runs);
  std::printf("caller side of one line\n");
  Print("queued line (MinerLog::Info)", "ns", caller);
  Print("floor: bare write(2) of the line to an open file", "ns", bare_write);
  Print("earlier: format, open, append, close per line", "ns", earlier);
  Ratio("queued / floor", caller, bare_write);
  Ratio("earlier / floor", earlier, bare_write);
  std::printf("lines of all %d miners in their files (first line to flushed)\n", miners);
  Print("writer task, server settings", "ms", all);
  Print("floor: bare open, write, close per line", "ms", bare_reopen);
  Print("floor: bare write to every file held open", "ms", bare_open);
  Ratio("writer / open-write-close floor", all, bare_reopen);
  Ratio("writer / held-open floor", all, bare_open);
  std::printf("descriptors: at most %zu held by the writer; lines dropped %llu\n",
              writer.PeakOpenFiles(), static_cast<unsigned long long>(writer.Dropped()));
  const bool ok = caller.median <= 1000 && writer.Dropped() == 0 &&
                  writer.PeakOpenFiles() <= opt.max_open_files;
  std::printf("goal (caller median <= 1 us, no drop, <= %zu descriptors): %s\n",
              opt.max_open_files, ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
