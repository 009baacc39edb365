// A server context of its own (not the process's one) with a server log in
// a temporary directory, and miners whose connections are real loopback
// TCP connections built with init_miner.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/server/alph/alph.h"
#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/miner_init.h"
#include "internal/server/server.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"
#include "tests/support/stratum_client.h"
#include "tests/support/testenv.h"

namespace server::testutil {

class Context {
 public:
  Context() {
    auto cfg = std::make_shared<coin::ServerConfig>();
    coin::testutil::TestDiffSettings(cfg->Diff);
    ctx.Config = cfg;
    ctx.MinerType = "alph";
    ctx.ExitPingChan = std::make_shared<coin::BoolQueue>(16);
    writer = std::make_shared<utility::RotatingWriter>(dir.File("server.log"),
                                                       utility::LogRotateConfig{});
    std::string err;
    EXPECT_TRUE(writer->Open(&err)) << err;
    utility::LoggerSettings s;
    s.Level = "debug";
    s.Outputs = {"stdout"};
    ctx.Logg = std::make_shared<utility::Logger>(writer, s, utility::LogLevel::Debug);
    listener = utility::TcpListener::Listen("127.0.0.1:0", &err);
    EXPECT_TRUE(listener) << err;
  }
  ~Context() { writer->Close(); }

  // A miner on a fresh connection (stored in Miners) and the peer's end.
  std::shared_ptr<coin::MinerObj> NewMiner(std::unique_ptr<testenv::StratumConn>& peer) {
    std::string err;
    peer = testenv::StratumConn::Connect(listener->Port(), &err);
    EXPECT_TRUE(peer) << err;
    auto conn = listener->Accept(&err);
    EXPECT_TRUE(conn) << err;
    auto m = std::make_shared<coin::MinerObj>();
    init_miner(*m, conn, ctx);
    ctx.Miners.Store(m->MinerId, m);
    return m;
  }

  std::string Log() {
    writer->Sync();
    return dir.Read("server.log");
  }

  testenv::TempDir dir;
  coin::ServerContext ctx;
  std::shared_ptr<utility::RotatingWriter> writer;
  std::shared_ptr<utility::TcpListener> listener;
};

// Works in dir until it goes.
class ChdirTo {
 public:
  explicit ChdirTo(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ChdirTo() {
    if (!old_.empty()) {
      EXPECT_EQ(::chdir(old_.c_str()), 0);
    }
  }

 private:
  std::string old_;
};

// An "alph" context in a directory of its own, where the per-miner log
// goes to ./logs/<coin>/, with one miner on a fresh connection.
struct AlphMiner {
  AlphMiner() : cd(c.dir.path()) {
    ::mkdir("logs", 0777);
    ::mkdir("logs/alph", 0777);
    c.ctx.CoinCtx = coinobjs[1];
    alph::logg = c.ctx.Logg;
    m = c.NewMiner(peer);
  }

  testutil::Context c;
  ChdirTo cd;
  std::unique_ptr<testenv::StratumConn> peer;
  std::shared_ptr<coin::MinerObj> m;
};

// Waits until the caller holds the only reference to m: every task that
// served it (its connection task, the linger) has ended, its last log line
// written. False when that takes more than limit.
inline bool WaitServed(const std::shared_ptr<coin::MinerObj>& m,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (m.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace server::testutil
