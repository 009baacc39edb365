// A server context of its own (not the process's one) with a server log in
// a temporary directory, and miners whose connections are real loopback
// TCP connections built with init_miner.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <vector>

#include <memory>
#include <string>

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

// The stack pointer of thread tid while it is in one of the system calls
// nrs, or 0 while it does anything else.
inline uintptr_t WaitingIn(pid_t tid, std::initializer_list<long> nrs) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 3) return 0;
  for (long nr : nrs) {
    if (f[0] == std::to_string(nr)) return static_cast<uintptr_t>(std::stoull(f[f.size() - 2], nullptr, 16));
  }
  return 0;
}

// The same while it waits in recv for its next line.
inline uintptr_t WaitingInRecv(pid_t tid) { return WaitingIn(tid, {SYS_recvfrom}); }

// The same while it waits for its connection to stay quiet.
inline uintptr_t WaitingInPoll(pid_t tid) { return WaitingIn(tid, {SYS_poll, SYS_ppoll}); }

}  // namespace server::testutil
