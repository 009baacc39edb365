/*
 * Runs a MariaDB server from a temporary directory and lets a test stop, kill, freeze and restart
 * it. The server is launched in the background through a shell, so the pid file is the only link
 * to it: the control methods read it afresh and send signals. Data directory and port stay the
 * same across restarts, so rows outlive an outage and clients find the server at the same address.
 * Administration goes over the Unix socket as root, the test user's traffic over TCP.
 */
#include "tests/support/private_mariadb.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testenv {

namespace {

// The pause comes on top of the command's own run time, so 600 tries last at least a minute.
bool WaitFor(const std::string& cmd, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (Shell(cmd + " >/dev/null 2>&1") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A process that has exited but was not reaped yet counts as gone.
bool Alive(int pid) {
  // Signal 0 only asks whether the process exists. Pid() gives 0 when there is no pid file, and
  // kill would take 0 or a negative number as a process group.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The process name may itself contain a parenthesis, so the last one marks its end. In "42
  // (mariadbd) Z 1" the state letter stands two places after it. If the line cannot be read, the
  // process counts as alive.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

PrivateMariaDb::PrivateMariaDb() : port_(FreePort()) {}

// Members are destroyed after this body, so the pid file in dir_ can still be read here.
PrivateMariaDb::~PrivateMariaDb() { Stop(); }

int PrivateMariaDb::Pid() const {
  std::ifstream f(dir_.File("mysqld.pid"));
  int pid = 0;
  f >> pid;
  return pid;
}

bool PrivateMariaDb::running() const {
  return Alive(Pid());
}

std::string PrivateMariaDb::ErrorLog() const { return dir_.Read("mysqld.err"); }

bool PrivateMariaDb::Start(std::string* err) {
  // A paused server counts as running and stays paused.
  if (running()) return true;
  const std::string data = dir_.File("data");
  const std::string sock = dir_.File("mysqld.sock");
  const std::string tmp = dir_.File("tmp");
  if (!installed_) {
    // A temp directory of its own: parallel installs sharing /tmp clash on
    // the server's temporary table names.
    std::string cmd = "mkdir -p '" + data + "' '" + tmp +
                      "' && mariadb-install-db --no-defaults --datadir='" + data +
                      "' --tmpdir='" + tmp + "' --user=\"$(id -un)\" " +
                      "--auth-root-authentication-method=socket " +
                      "--skip-test-db >'" + dir_.File("install.log") + "' 2>&1";
    if (Shell(cmd) != 0) {
      if (err) *err = "mariadb-install-db failed: " + dir_.Read("install.log");
      return false;
    }
  }
  // With the flush setting 2, a commit is handed to the operating system at once and synced to
  // disk about once a second, so committed rows survive Kill, though not a crash of the machine.
  std::string args = "--no-defaults --datadir='" + data + "' --tmpdir='" + tmp +
                     "' --socket='" + sock +
                     "' --pid-file='" + dir_.File("mysqld.pid") + "' --port=" +
                     std::to_string(port_) + " --bind-address=127.0.0.1 --user=\"$(id -un)\"" +
                     " --skip-name-resolve --log-error='" + dir_.File("mysqld.err") + "'" +
                     " --innodb-buffer-pool-size=32M --innodb-log-file-size=8M" +
                     " --innodb-flush-log-at-trx-commit=2 --character-set-server=utf8mb4";
  // The shell returns at once because of the ampersand, so a server that fails to start is noticed
  // only when the pings below run out.
  Shell("nohup mariadbd " + args + " >/dev/null 2>&1 &");
  if (!WaitFor("mariadb-admin --no-defaults --socket='" + sock + "' -uroot ping", 600)) {
    if (err) *err = "private mariadbd did not come up: " + ErrorLog();
    return false;
  }
  if (!installed_) {
    std::string sql = "CREATE USER IF NOT EXISTS '" + user_ + "'@'127.0.0.1' IDENTIFIED BY '" +
                      password_ + "'; GRANT ALL PRIVILEGES ON *.* TO '" + user_ +
                      "'@'127.0.0.1'; FLUSH PRIVILEGES;";
    if (Shell("mariadb --no-defaults --socket='" + sock + "' -uroot -e \"" + sql + "\"") != 0) {
      if (err) *err = "creating the test user failed";
      return false;
    }
    // Set only once the test user exists, so a first start that fails before this point does not
    // count as installed.
    installed_ = true;
  }
  if (!WaitFor("mariadb-admin --no-defaults -h127.0.0.1 -P" + std::to_string(port_) + " -u" +
                   user_ + " -p'" + password_ + "' ping",
               300)) {
    if (err) *err = "private mariadbd does not answer over TCP";
    return false;
  }
  return true;
}

namespace {

// Sends sig and waits up to polls * 50 ms for the process to go.
void SignalAndWait(int pid, int sig, int polls) {
  kill(pid, sig);
  for (int i = 0; i < polls && Alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void PrivateMariaDb::Stop() {
  int pid = Pid();
  if (!Alive(pid)) return;
  kill(pid, SIGCONT);  // a paused server would not see the SIGTERM
  // Allows 30 s (600 polls of 50 ms) for an orderly shutdown before SIGKILL, then 5 s more.
  SignalAndWait(pid, SIGTERM, 600);
  if (Alive(pid)) SignalAndWait(pid, SIGKILL, 100);
}

// SIGKILL also ends a paused process, so no SIGCONT is needed first.
void PrivateMariaDb::Kill() {
  int pid = Pid();
  if (Alive(pid)) SignalAndWait(pid, SIGKILL, 200);
}

// A stopped process keeps its sockets open, so clients wait for answers instead of seeing the
// connection close as they do after Kill.
void PrivateMariaDb::Pause() {
  int pid = Pid();
  if (Alive(pid)) kill(pid, SIGSTOP);
}

void PrivateMariaDb::Resume() {
  int pid = Pid();
  if (Alive(pid)) kill(pid, SIGCONT);
}

// The statements go through a file, so their quotes need no shell escaping. The client stops at
// the first error, and statements before it may already have taken effect. The file name is fixed,
// so calls on one object must not overlap.
bool PrivateMariaDb::RootSql(const std::string& statements, std::string* out,
                             std::string* err) const {
  dir_.Write("root.sql", statements);
  std::string text;
  int rc = Shell("mariadb --no-defaults --batch --skip-column-names --socket='" +
                     dir_.File("mysqld.sock") + "' -uroot <'" + dir_.File("root.sql") + "' 2>&1",
                 &text);
  if (rc != 0) {
    if (err) *err = "root sql failed (" + std::to_string(rc) + "): " + text;
    return false;
  }
  if (out) *out = text;
  return true;
}

}  // namespace testenv
