// Test harness for the send helpers: a miner whose connection is the server
// end of a real loopback TCP connection, a server context with a debug-level
// server log and a per-miner log in a temporary directory, and the miner's
// (peer's) end for reading what was sent.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/log_file_writer.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"
#include "tests/support/testenv.h"

namespace stratum::testutil {

class Harness {
 public:
  Harness() {
    config = std::make_shared<coin::ServerConfig>();
    config->Diff.DiffMin = 1;
    config->Diff.DiffMax = 4096;
    ctx.Config = config;
    ctx.MinerType = "alph";

    std::string err;
    server_log = std::make_shared<utility::RotatingWriter>(dir.File("server.log"),
                                                           utility::LogRotateConfig{});
    EXPECT_TRUE(server_log->Open(&err)) << err;
    utility::LoggerSettings s;
    s.Level = "debug";
    ctx.Logg = std::make_shared<utility::Logger>(server_log, s, utility::LogLevel::Debug);

    auto listener = utility::TcpListener::Listen("127.0.0.1:0", &err);
    EXPECT_TRUE(listener) << err;
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    conn = listener->Accept(&err);
    EXPECT_TRUE(conn) << err;
    listener->Close();

    miner = std::make_shared<coin::MinerObj>();
    miner->Server = &ctx;
    miner->Conn = conn;
    miner->Name = "alph";
    miner->User = "abc";
    miner->Miner = "rig1";
    miner->Diff.Difficulty = 1024;
  }

  ~Harness() {
    if (peer >= 0) ::close(peer);
    if (miner_writer) miner_writer->Close();
    coin::MinerLogs().Flush();  // nothing is written once dir is gone
    server_log->Close();
  }

  // Opens the per-miner log as authorization does.
  void OpenMinerLog() {
    miner_writer = coin::MinerLogs().Open(dir.File("miner.log"), utility::LogRotateConfig{});
    miner->LogR = miner_writer;
    miner->Zlog = std::make_shared<coin::MinerLog>(miner_writer);
    miner->ZlogInit = true;
  }

  // Everything the peer receives within wait (stops early at "\n" count
  // lines when given).
  std::string Receive(std::chrono::milliseconds wait = std::chrono::milliseconds(200),
                      int lines = -1) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (lines >= 0 && std::count(got.begin(), got.end(), '\n') >= lines) return got;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[65536];
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // The lines sent, read until n lines have come (or 5 s passed).
  std::string Lines(int n) { return Receive(std::chrono::milliseconds(5000), n); }

  // True when the peer sees end of stream (the server closed).
  bool PeerSeesClose() {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char b;
    return ::recv(peer, &b, 1, MSG_DONTWAIT) == 0;
  }

  std::string ServerLog() {
    server_log->Sync();
    return dir.Read("server.log");
  }
  std::string MinerLogText() {
    coin::MinerLogs().Flush();
    return dir.Read("miner.log");
  }

  testenv::TempDir dir;
  coin::ServerContext ctx;
  std::shared_ptr<coin::ServerConfig> config;  // the context's, changeable by tests
  std::shared_ptr<utility::RotatingWriter> server_log;
  std::shared_ptr<utility::LogFile> miner_writer;
  std::shared_ptr<utility::TcpConn> conn;
  std::shared_ptr<coin::MinerObj> miner;
  int peer = -1;
};

}  // namespace stratum::testutil
