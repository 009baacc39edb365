// JSON encoding cost of the records sent to every miner on each job, and
// of the shortest float form alone.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/utility/json.h"

namespace {

using utility::json::Writer;

const std::string kHeader = "6c1b5f8e0a9d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a99887766554433221100ff";

// {"id":null,"method":"mining.notify","params":["1a2b","<64 hex>",3456789,1.5e-10,true]}
void EncodeNotify(std::string& out, uint64_t height, double target) {
  out.clear();
  Writer w(out);
  w.BeginObject();
  w.Key("id").Null();
  w.Member("method", "mining.notify");
  w.Key("params").BeginArray();
  w.String("1a2b").String(kHeader).Uint(height).Double(target).Bool(true);
  w.EndArray();
  w.EndObject();
}

void BM_EncodeNotify(benchmark::State& state) {
  std::string out;
  out.reserve(256);
  uint64_t h = 3456789;
  for (auto _ : state) {
    EncodeNotify(out, h++, 1.5e-10);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeNotify);

// The same record through nlohmann's own writer, for comparison.
void BM_EncodeNotifyNlohmann(benchmark::State& state) {
  uint64_t h = 3456789;
  for (auto _ : state) {
    utility::json::Value v = {{"id", nullptr},
                              {"method", "mining.notify"},
                              {"params", {"1a2b", kHeader, h++, 1.5e-10, true}}};
    std::string s = v.dump();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_EncodeNotifyNlohmann);

void BM_AppendDouble(benchmark::State& state) {
  static const double kValues[] = {0,       1,         0.1,      1.5e-10,     5e-7,
                                   1e21,    123456.75, 16384,    0.000001234, 3.141592653589793,
                                   1e+300,  -2.5e-5,   65535.99, 1e20,        7.0e-310};
  std::string out;
  out.reserve(64);
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    // Every value is finite, so the append always succeeds.
    (void)utility::json::AppendDouble(out, kValues[i++ % (sizeof kValues / sizeof kValues[0])]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendDouble);

}  // namespace
