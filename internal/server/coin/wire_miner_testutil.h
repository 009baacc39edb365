// Test helpers: miners whose connection is one end of a real socket pair,
// so the lines the server writes can be read back byte for byte, and a
// logger that drops its lines.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>

#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/config.h"
#include "internal/utility/logger.h"
#include "internal/utility/tcp_conn.h"

namespace coin::testutil {

// Owns the peer end; the miner owns the server end through its TcpConn.
class WireMiner {
 public:
  WireMiner(ServerContext& server, std::string id) : miner(std::make_shared<MinerObj>()) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    peer_ = sv[1];
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    miner->Server = &server;
    miner->MinerId = id;
    miner->Conn = std::make_shared<utility::TcpConn>(sv[0], "127.0.0.1:1");
    miner->ConnSetupTime = MinerObj::Clock::now();
    miner->Status = "authorized";
    miner->Diff.Difficulty = 1;
    server.Miners.Store(id, miner);
  }
  ~WireMiner() {
    if (peer_ >= 0) close(peer_);
  }
  WireMiner(const WireMiner&) = delete;
  WireMiner& operator=(const WireMiner&) = delete;

  // Everything written to the miner so far and not yet read.
  std::string Read() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return out;
    }
  }

  // Makes the server's writes fail: the peer is gone.
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  std::shared_ptr<MinerObj> miner;

 private:
  int peer_ = -1;
};

// s with its ASCII letters in upper case.
inline std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The exact reply line to submit request id: the acknowledgement when code
// is 0, else the error reply of code 22, 23 or 27.
inline std::string SubmitReply(int id, int code) {
  const std::string n = std::to_string(id);
  if (code == 0) return "{\"result\":true,\"id\":" + n + ",\"error\":null}\n";
  const char* text = code == 22   ? "Duplicate share"
                     : code == 23 ? "Low difficulty share"
                     : code == 27 ? "Illegal params"
                                  : "(no text in this helper)";
  return "{\"id\":" + n + ",\"result\":null,\"error\":[" + std::to_string(code) + ",\"" + text +
         "\",null]}\n";
}

// A logger that writes nothing but reports every level as enabled, so the
// debug paths run too.
// The difficulty settings tests start their miners with: 2 within [1, 4096],
// a 10 s share interval, a 60 s period and 30 % steps.
inline void TestDiffSettings(coin::DiffConfig& d) {
  d.StartDifficulty = 2;
  d.DiffMin = 1;
  d.DiffMax = 4096;
  d.DiffAdjustInterval = 10;
  d.DiffAdjustTime = 60;
  d.DiffAdjustPercentage = 0.3;
}

inline std::shared_ptr<utility::Logger> QuietLogger() {
  utility::LoggerSettings s;
  s.Level = "debug";
  return std::make_shared<utility::Logger>(nullptr, s, utility::LogLevel::Debug);
}

}  // namespace coin::testutil
