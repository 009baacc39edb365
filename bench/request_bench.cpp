// Cost of reading one miner request line into what the connection loop
// dispatches, against a floor: one JSON parse of the same line, the least
// any reading of it must do. Each run also reports the heap allocations
// per line (not counted under the sanitizers, whose allocator is their own).
//
//   build/<dir>/bench/request_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/server/request.h"
#include "internal/utility/json.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POOL_COUNT_ALLOCS 0
#else
#define POOL_COUNT_ALLOCS 1
#endif

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

#if POOL_COUNT_ALLOCS
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees the std::free of memory that, as far as it knows, came from the
// standard operator new, not from the one above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// A submit of an "alph" rig (object form) and of a "nexa" GPU rig (list form).
const std::string kObjectSubmit =
    "{\"id\":4,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"0000001a\",\"fromGroup\":0,"
    "\"toGroup\":1,\"nonce\":\"00112233445566778899aabbccddeeff0011223344556677\","
    "\"worker\":\"user1.rig1\",\"workerName\":\"rig1\"}}";
const std::string kListSubmit =
    "{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"user1.rig1\",\"0000001a\",\"aabbccdd\","
    "\"65a1b2c3\",\"0011223344556677\"]}";
const std::string kPong = "{\"id\":1,\"result\":\"pong\"}";

void Report(benchmark::State& state, long allocs) {
#if POOL_COUNT_ALLOCS
  state.counters["allocs/line"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
#else
  (void)state;
  (void)allocs;
#endif
}

void Floor(benchmark::State& state, const std::string& line) {
  const long before = g_allocs.load();
  for (auto _ : state) {
    utility::json::Value v;
    bool ok = utility::json::Parse(line, v);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
  }
  Report(state, g_allocs.load() - before);
}

void Read(benchmark::State& state, const std::string& line, server::SubmitForm form) {
  const long before = g_allocs.load();
  for (auto _ : state) {
    server::Request r = server::ParseLine(line, form);
    benchmark::DoNotOptimize(r);
    if (r.kind != server::RequestKind::kSubmit && r.kind != server::RequestKind::kPong) {
      state.SkipWithError("line not read as expected");
      break;
    }
  }
  Report(state, g_allocs.load() - before);
}

void BM_FloorParseObjectSubmit(benchmark::State& s) { Floor(s, kObjectSubmit); }
void BM_ParseLineObjectSubmit(benchmark::State& s) {
  Read(s, kObjectSubmit, server::SubmitForm::kObject);
}
void BM_FloorParseListSubmit(benchmark::State& s) { Floor(s, kListSubmit); }
void BM_ParseLineListSubmit(benchmark::State& s) {
  Read(s, kListSubmit, server::SubmitForm::kObjectOrList);
}
void BM_FloorParsePong(benchmark::State& s) { Floor(s, kPong); }
void BM_ParseLinePong(benchmark::State& s) { Read(s, kPong, server::SubmitForm::kObject); }

BENCHMARK(BM_FloorParseObjectSubmit);
BENCHMARK(BM_ParseLineObjectSubmit);
BENCHMARK(BM_FloorParseListSubmit);
BENCHMARK(BM_ParseLineListSubmit);
BENCHMARK(BM_FloorParsePong);
BENCHMARK(BM_ParseLinePong);

}  // namespace
