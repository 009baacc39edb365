// Cost of the block-detail write that every accepted share pays in its
// connection task (liveness ping plus prepared insert, both under
// BlkDetailLock), against the real MariaDB of .run/env; with 1 to 16
// connection tasks writing at once, and its two parts on their own.
//
//   source .run/env && build/<dir>/bench/blk_detail_bench --benchmark_min_time=2
//
// Makes two scratch databases and drops them at exit; writes the "db" log
// into a scratch directory (at level info, so the success line of every
// insert is written as in the server).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/db/context.h"
#include "internal/db/liveness.h"
#include "internal/db/schema.h"
#include "internal/db/writers.h"

namespace {

using Error = db::Error;

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

struct Setup {
  std::shared_ptr<db::DbContext> ctx;
  std::shared_ptr<db::PoolDb> admin;
  std::string pool, shares, dir;
};

Setup* g = nullptr;

void Cleanup() {
  if (!g) return;
  db::StopDb(*g->ctx, "nexa", "server");
  // Clean-up at exit: a database left behind has a name of its own.
  (void)g->admin->Exec("DROP DATABASE IF EXISTS " + g->pool, {}, nullptr);
  (void)g->admin->Exec("DROP DATABASE IF EXISTS " + g->shares, {}, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(g->dir, ec);
}

db::DbContext& Ctx() {
  if (g) return *g->ctx;
  g = new Setup;  // kept to the exit: writer tasks hold the context
  const std::string host = Env("POOL_MYSQL_HOST", "127.0.0.1");
  const std::string port = Env("POOL_MYSQL_PORT", "3306");
  const std::string user = Env("POOL_MYSQL_USER", "pool");
  const std::string pw = Env("POOL_MYSQL_PASSWORD", "");
  const std::string tag = std::to_string(getpid());
  g->pool = "bench_pool_" + tag;
  g->shares = "bench_shares_" + tag;
  auto [admin, err] =
      db::OpenPoolDb("mysql", user + ":" + pw + "@tcp(" + host + ":" + port + ")/?charset=utf8");
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.text().c_str());
    std::exit(1);
  }
  g->admin = admin;
  for (const std::string& d : {g->pool, g->shares})
    if (Error e = admin->Exec("CREATE DATABASE " + d, {}, nullptr)) {
      std::fprintf(stderr, "create %s: %s\n", d.c_str(), e.text().c_str());
      std::exit(1);
    }
  char tmpl[] = "/tmp/blk_detail_bench_XXXXXX";
  g->dir = mkdtemp(tmpl);
  if (chdir(g->dir.c_str()) != 0) std::exit(1);
  auto ep = [&](const std::string& name) {
    return "{\"ip\":\"" + host + "\",\"port\":" + port + ",\"username\":\"" + user +
           "\",\"password\":\"" + pw + "\",\"dbname\":\"" + name + "\"}";
  };
  std::ofstream("db.conf") << "{\"log\":{\"level\":\"info\",\"outputs\":[\"stdout\"]},\"db\":" +
                                  ep(g->pool) + ",\"shares\":" + ep(g->shares) +
                                  ",\"logrotate\":{\"maxsize\":100}}";
  g->ctx = db::InitDb("nexa", "server");
  if (!g->ctx) std::exit(1);
  for (std::string_view k : db::kTableKinds)
    if (db::CreateTable(*g->ctx, k, "nexa")) std::exit(1);
  {
    utility::MutexLock lk(&g->ctx->BlkDetailLock);
    g->ctx->LastBlockDetailHeight = -1;  // no rotation while measuring
  }
  std::atexit(Cleanup);
  return *g->ctx;
}


db::BlkDetail_db_msg Share() {
  db::BlkDetail_db_msg r;
  r.Msg = "blk_detail";
  r.MinerType = "nexa";
  r.Date = utility::ZonedTime::Now();
  r.Height = 3456789;
  r.Hash = std::string(64, 'a');
  r.User = "nexa:qpuser0123456789";
  r.Miner = "rig01";
  r.Index = "0";
  r.Miner_diff = 16384;
  r.Pool_diff = 1;
  r.Nonce = "0123456789abcdef0123456789abcdef";
  r.SubIdx = -1;
  return r;
}

// The whole step of one accepted share.
void BM_SaveBlkDetail(benchmark::State& state) {
  db::DbContext& ctx = Ctx();
  const db::BlkDetail_db_msg rec = Share();
  for (auto _ : state) db::Save_blk_detail(ctx, rec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveBlkDetail)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

// Its parts: the liveness ping of the shares database ...
void BM_SharesLivenessCheck(benchmark::State& state) {
  db::DbContext& ctx = Ctx();
  for (auto _ : state) benchmark::DoNotOptimize(db::CheckSharesDbAlive(ctx));
}
BENCHMARK(BM_SharesLivenessCheck)->UseRealTime();

// ... and the prepared insert (prepare, run, release, success line).
void BM_BlkDetailInsert(benchmark::State& state) {
  db::DbContext& ctx = Ctx();
  const db::BlkDetail_db_msg rec = Share();
  auto h = ctx.SharesHandle();
  for (auto _ : state) benchmark::DoNotOptimize(h->InsertPoolDb("blk_detail", "nexa", rec));
}
BENCHMARK(BM_BlkDetailInsert)->UseRealTime();

}  // namespace
