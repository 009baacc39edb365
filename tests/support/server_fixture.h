// ServerFixture: runs the real `server` program in a temporary working
// directory against the local services, with the test on the other side
// of both bus sockets.
//
// The fixture makes server.conf and db.conf (unique pool and shares
// databases, created here and dropped by the destructor; free ports for
// the listener and both bus endpoints), binds an XPUB socket that the
// server's job subscriber connects to, and connects a SUB socket to the
// server's block publisher ("blk" + coin). The process's standard output
// and standard error go to files in the directory.
//
// Not thread-safe except where noted; one test owns one fixture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testenv.h"

namespace testenv {

struct ServerOptions {
  std::string binary;  // path of the server program (required)
  std::string coin = "nexa";
  // Redis: empty addr uses the shared service.
  std::string redis_addr;
  std::string redis_password;
  int64_t redis_db = 0;
  // MariaDB: empty host uses the shared service.
  std::string mysql_host;
  int mysql_port = 0;
  std::string mysql_user;
  std::string mysql_password;
  std::string log_level = "debug";
  double start_diff = 1;
  // The program is killed (SIGKILL) when the thread that called Start
  // ends: a benchmark killed mid-run leaves no server holding its miners.
  bool die_with_starter = false;
};

class ServerFixture {
 public:
  explicit ServerFixture(ServerOptions opts = {});
  ~ServerFixture();
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  const ServerOptions& options() const { return opts_; }
  const TempDir& dir() const { return dir_; }
  const std::string& pool_db() const { return pool_db_; }
  const std::string& shares_db() const { return shares_db_; }
  int listen_port() const { return listen_port_; }
  // The program's process id once started, else -1.
  pid_t pid() const { return pid_; }

  // Rewrites server.conf with this text (for malformed or odd configs);
  // call before Start.
  void WriteServerConf(const std::string& text) const;
  // The server.conf the fixture writes by default.
  std::string DefaultServerConf() const;

  // Starts the program, in folder when given (another fixture's, say)
  // instead of the fixture's own; its standard output and standard error
  // go to the fixture's files either way. False when it could not be
  // started.
  bool Start(const std::string& folder = "");
  // Sends sig to the running program.
  void Signal(int sig) const;
  bool Running();
  // Waits for the exit: the exit status (128 + n when killed by signal
  // n), or -1 when it is still running after timeout.
  int Wait(std::chrono::milliseconds timeout);

  // Standard error with the process-line prefixes removed ("!" marks a
  // line without one), and standard output as written.
  std::string Stderr() const;
  std::string RawStderr() const;
  std::string Stdout() const;
  // ./logs/<coin>/<module>.log.
  std::string ModuleLog(const std::string& module) const;

  // Poll until the text appears (or timeout). True when it did.
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout) const;
  bool WaitLog(const std::string& module, std::string_view text,
               std::chrono::milliseconds timeout) const;

  // Waits until the server's job subscriber has subscribed to "job" + coin
  // on the fixture's publisher. False on timeout.
  bool WaitSubscribed(std::chrono::milliseconds timeout);
  // Publishes one multi-part message on the job bus.
  bool Publish(const std::vector<std::string>& parts);
  // Receives one block-candidate message, or nothing after timeout.
  std::vector<std::string> ReceiveBlock(std::chrono::milliseconds timeout);

  // Runs one statement on the given database with the mysql client;
  // returns its tab-separated output rows (no header).
  std::vector<std::string> Sql(const std::string& database, const std::string& statement) const;

 private:
  std::string MysqlArgs() const;

  ServerOptions opts_;
  TempDir dir_;
  std::string pool_db_;
  std::string shares_db_;
  int listen_port_ = 0;
  int job_port_ = 0;
  int blk_port_ = 0;
  void* zctx_ = nullptr;
  void* job_pub_ = nullptr;  // XPUB, bound
  void* blk_sub_ = nullptr;  // SUB, connected
  pid_t pid_ = -1;
  int status_ = -1;
};

// Counts the occurrences of needle in hay.
size_t CountOf(std::string_view hay, std::string_view needle);

}  // namespace testenv
