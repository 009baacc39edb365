// A server context of its own (not the process's one) with a server log in
// a temporary directory, and miners whose connections are real loopback
// TCP connections built with init_miner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/miner_init.h"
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

}  // namespace server::testutil
