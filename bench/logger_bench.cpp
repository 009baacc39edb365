// Cost of one module log line: building it, and building plus writing it
// to a real rotating file from one and from several threads.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/utility/logger.h"
#include "internal/utility/stack_trace.h"

namespace {

using utility::LogLevel;

// Shared by the formatting benchmarks, which have no writer, and by FileLog, which has one, so
// both work under the same level and outputs.
utility::LoggerSettings Settings() {
  utility::LoggerSettings s;
  s.Level = "info";
  s.Outputs = {"stdout"};
  return s;
}

// The logger gets a null writer because only Format is called and no line is written. The string
// is made and freed in each round, so its allocation is part of the figure.
void BM_FormatInfoLine(benchmark::State& state) {
  utility::Logger log(nullptr, Settings(), LogLevel::Info);
  for (auto _ : state) {
    std::string line =
        log.Format(LogLevel::Info, "[server]",
                   {{"HandleJob", "jobnexa"}, {"height", 3456789}, {"diff", 16384.5}},
                   std::source_location::current());
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatInfoLine);

// Carries one field where the info line has three, so the gap between the two is not the cost of
// the level alone.
void BM_FormatErrorLineWithStack(benchmark::State& state) {
  utility::Logger log(nullptr, Settings(), LogLevel::Info);
  for (auto _ : state) {
    std::string line = log.Format(LogLevel::Error, "[server]", {{"HandleJob", "bad"}},
                                  std::source_location::current());
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatErrorLineWithStack);

// The same trace with every frame looked up afresh, as each error line
// once paid: the gap to the line above is what the kept frame texts save.
void BM_StackTraceFreshLookup(benchmark::State& state) {
  for (auto _ : state) {
    // Room for 64 frames; backtrace returns how many it filled. The capture is timed along with
    // the lookup.
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string text = utility::StackTraceTextUncached(frames, n);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StackTraceFreshLookup);

void BM_StackTraceKept(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = utility::StackTrace();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StackTraceKept);

// A logger on a real file in a scratch directory of its own, removed with the object.
struct FileLog {
  std::string dir;
  std::shared_ptr<utility::RotatingWriter> writer;
  std::unique_ptr<utility::Logger> log;
  FileLog() {
    // A writable array, since mkdtemp puts the final name over the X characters in place.
    char tmpl[] = "/tmp/loggerbench.XXXXXX";
    dir = mkdtemp(tmpl);
    writer = std::make_shared<utility::RotatingWriter>(dir + "/server.log",
                                                       utility::LogRotateConfig{});
    if (!writer->Open(nullptr)) std::abort();
    log = std::make_unique<utility::Logger>(writer, Settings(), LogLevel::Info);
  }
  // The writer is closed before its directory is removed. The members go after this body, log
  // before writer.
  ~FileLog() {
    writer->Close();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

// One instance shared by all threads of a run; thread 0 makes and deletes it.
FileLog* g_file = nullptr;

void BM_LogInfoLineToFile(benchmark::State& state) {
  // The library holds all threads at the start of the loop until each has arrived, and again at
  // its end. So the others find g_file set, and none still logs when thread 0 deletes it.
  if (state.thread_index() == 0) g_file = new FileLog();
  for (auto _ : state) g_file->log->Info("[server]", {{"HandleJob", "jobnexa"}, {"height", 3456789}});
  if (state.thread_index() == 0) {
    delete g_file;
    g_file = nullptr;
  }
}
// Wall time, so that waiting of the four threads on each other counts too.
BENCHMARK(BM_LogInfoLineToFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
