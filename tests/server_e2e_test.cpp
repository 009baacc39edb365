// The server program end to end: start and stop, signals, the job bus and
// the watchdog, against the local MariaDB and Redis and real ZeroMQ
// sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_redis.h"
#include "tests/support/raw_redis.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using testenv::CountOf;
using testenv::ServerFixture;
using testenv::ServerOptions;

ServerOptions Opts(const std::string& coin = "nexa") {
  ServerOptions o;
  o.binary = POOL_SERVER_BIN;
  o.coin = coin;
  return o;
}

// Position of each text in s, in the given order; fails when one is
// missing or out of order.
void ExpectInOrder(const std::string& s, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    size_t p = s.find(t, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << t << "\nin:\n" << s;
    at = p + t.size();
  }
}

void ExpectNoSanitizerReport(const ServerFixture& f) {
  std::string err = f.RawStderr();
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
}

// Starts the server and waits until its job subscriber is attached.
void StartAndSubscribe(ServerFixture& f) {
  ASSERT_TRUE(f.Start());
  ASSERT_TRUE(f.WaitSubscribed(30s)) << f.RawStderr();
}

class StartStop : public ::testing::TestWithParam<std::string> {};

// A stop signal while running: "received exit signal", "enter Stop", two
// one-second pauses, "Stopped", exit status 0; the row of the configured
// coin was selected.
TEST_P(StartStop, OrderOfLinesAndExitStatus) {
  const std::string coin = GetParam();
  ServerFixture f(Opts(coin));
  StartAndSubscribe(f);
  ASSERT_TRUE(f.Publish({"job" + coin, "{}"}));
  ASSERT_TRUE(f.WaitStderr("StartServer receive job! start", 10s)) << f.RawStderr();

  auto sent = std::chrono::steady_clock::now();
  f.Signal(SIGTERM);
  ASSERT_EQ(f.Wait(30s), 0) << f.RawStderr();
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, 2s);  // the pause after the miners and the one after the back-end

  ExpectInOrder(f.Stderr(), {"open db!\n", "create tables!\n", "StartServer receive job! start\n",
                             "received exit signal\n", "enter Stop\n", "Stopped\n"});
  std::string lines = "\n" + f.Stderr();
  EXPECT_EQ(CountOf(lines, "\n!"), 0u) << "a line without a date prefix:\n" << f.Stderr();
  EXPECT_NE(f.Stdout().find("服务已退出！"), std::string::npos);

  std::string log = f.ModuleLog("server");
  const std::string version = coin == "nexa" ? R"("server_nexa_version":"nexa v2.0i")"
                                             : R"("server_alph_version":"alph v1.0")";
  EXPECT_NE(log.find(version), std::string::npos) << log;
  EXPECT_NE(log.find(R"("ServerLivingHandler exited":"exit")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("signal":"stop")"), std::string::npos) << log;

  size_t tables = f.Sql(f.pool_db(), "SHOW TABLES").size() + f.Sql(f.shares_db(), "SHOW TABLES").size();
  EXPECT_EQ(tables, 7u);
  ExpectNoSanitizerReport(f);
}

INSTANTIATE_TEST_SUITE_P(Coins, StartStop, ::testing::Values("nexa", "alph"));

// The fixture's die_with_starter: the server is killed once the thread
// that started it ends, even at once; without it the server goes on.
TEST(ServerFixtureLifetime, DieWithStarterFollowsTheStartingThread) {
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "die_with_starter" : "default");
    ServerOptions o = Opts();
    o.die_with_starter = die;
    ServerFixture f(o);
    bool started = false;
    std::thread([&] { started = f.Start(); }).join();
    ASSERT_TRUE(started);
    if (die) {
      EXPECT_EQ(f.Wait(10s), 128 + SIGKILL) << f.RawStderr();
      continue;
    }
    ASSERT_TRUE(f.WaitSubscribed(30s)) << f.RawStderr();
    EXPECT_TRUE(f.Running());
    f.Signal(SIGTERM);
    EXPECT_EQ(f.Wait(30s), 0) << f.RawStderr();
  }
}

// Each stop signal logs its line; the first ends Start; one stop, exit 0.
TEST(ServerSignals, SeveralStopSignals) {
  ServerFixture f(Opts());
  StartAndSubscribe(f);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    f.Signal(sig);
    std::this_thread::sleep_for(300ms);  // one pending signal at most
  }
  ASSERT_EQ(f.Wait(30s), 0) << f.RawStderr();
  EXPECT_EQ(CountOf(f.ModuleLog("server"), R"("signal":"stop")"), 4u) << f.ModuleLog("server");
  EXPECT_EQ(CountOf(f.Stderr(), "received exit signal\n"), 1u);
  EXPECT_EQ(CountOf(f.Stderr(), "enter Stop\n"), 1u);
  EXPECT_EQ(CountOf(f.Stderr(), "Stopped\n"), 1u);
  ExpectNoSanitizerReport(f);
}

// SIGUSR1 is only logged, at level error; the server goes on.
TEST(ServerSignals, UserSignalOnlyLogs) {
  ServerFixture f(Opts());
  StartAndSubscribe(f);
  f.Signal(SIGUSR1);
  ASSERT_TRUE(f.WaitLog("server", R"("signal":"user 1")", 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(f.Running());
  EXPECT_NE(f.ModuleLog("server").find(R"({"level":"error")"), std::string::npos);
  EXPECT_EQ(f.Stderr().find("received exit signal"), std::string::npos);
  f.Signal(SIGTERM);
  EXPECT_EQ(f.Wait(30s), 0);
}

// Only the exact topic counts as a job (the bus filter is a prefix); a
// one-part message is logged and dropped; a third part is ignored.
TEST(ServerJobIntake, ExactTopicAndFrames) {
  ServerFixture f(Opts("nexa"));
  StartAndSubscribe(f);
  ASSERT_TRUE(f.Publish({"jobnexaX", "{}"}));
  ASSERT_TRUE(f.Publish({"jobnexa2", "{}"}));
  ASSERT_TRUE(f.Publish({"jobnexa"}));
  // Messages are taken in order: once the one-part line is there, the two
  // longer topics have been dropped.
  ASSERT_TRUE(f.WaitLog("server", R"("HandleJob len exceeded:":1)", 10s)) << f.ModuleLog("server");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.Stderr().find("StartServer receive job! start"), std::string::npos) << f.Stderr();

  ASSERT_TRUE(f.Publish({"jobnexa", "{}", "third part"}));
  EXPECT_TRUE(f.WaitStderr("StartServer receive job! start", 10s)) << f.Stderr();
  f.Signal(SIGTERM);
  EXPECT_EQ(f.Wait(30s), 0);
  ExpectNoSanitizerReport(f);
}

// Replaces the listen address of the fixture's server.conf.
void SetListen(ServerFixture& f, const std::string& addr) {
  std::string conf = f.DefaultServerConf();
  const std::string from = "\"listen\":\"127.0.0.1:" + std::to_string(f.listen_port()) + "\"";
  size_t at = conf.find(from);
  ASSERT_NE(at, std::string::npos) << conf;
  f.WriteServerConf(conf.replace(at, from.size(), "\"listen\":\"" + addr + "\""));
}

// A start that cannot succeed ends the process with a non-zero status and
// says on standard error what failed and its address.
struct StartFailure {
  std::string name;
  std::function<void(ServerOptions&)> options;  // may be empty
  // Sets up the failure once the fixture exists; returns the address that
  // the message must name.
  std::function<std::string(ServerFixture&)> prepare;
  bool job = false;  // the listener opens only after a first job (or 60 s)
  // Start returned early (the Redis write): the error also on standard
  // output, no table made, and Stop still came to its end.
  bool start_returned = false;
  std::vector<std::string> said;  // after the address, in this order
  std::vector<std::string> never_said;
};

void ExpectStartFailure(const StartFailure& c) {
  ServerOptions o = Opts();
  if (c.options) c.options(o);
  ServerFixture f(o);
  const std::string where = c.prepare(f);
  ASSERT_TRUE(f.Start());
  if (c.job) {
    ASSERT_TRUE(f.WaitSubscribed(30s)) << f.RawStderr();
    ASSERT_TRUE(f.Publish({"jobnexa", "{}"}));
  }
  ASSERT_EQ(f.Wait(30s), 1) << f.RawStderr();
  std::vector<std::string> said = {"[server] " + where + ": "};
  said.insert(said.end(), c.said.begin(), c.said.end());
  if (c.start_returned) said.insert(said.end(), {"enter Stop\n", "Stopped\n"});
  const std::string err = f.Stderr();
  ExpectInOrder(err, said);
  for (const std::string& t : c.never_said)
    EXPECT_EQ(err.find(t), std::string::npos) << t << "\n" << err;
  if (c.start_returned) {
    EXPECT_NE(f.Stdout().find(c.said.front()), std::string::npos) << f.Stdout();
    EXPECT_EQ(f.Sql(f.pool_db(), "SHOW TABLES").size(), 0u);
  }
  ExpectNoSanitizerReport(f);
}

TEST(ServerStart, FailedStartExitsNonZeroAndSaysWhy) {
  int taken_port = 0;
  const int taken_fd = testenv::ListenLoopback(16, &taken_port);
  ASSERT_GE(taken_fd, 0);
  // A port bound but not listening refuses every connection, and no other
  // test process can take it meanwhile (a port freed again could be).
  const int dead_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dead_fd, 0);
  sockaddr_in dead_addr = testenv::LoopbackAddress(0);
  socklen_t dead_len = sizeof dead_addr;
  ASSERT_EQ(::bind(dead_fd, reinterpret_cast<const sockaddr*>(&dead_addr), sizeof dead_addr), 0);
  ASSERT_EQ(::getsockname(dead_fd, reinterpret_cast<sockaddr*>(&dead_addr), &dead_len), 0);
  const std::string dead_redis = "127.0.0.1:" + std::to_string(ntohs(dead_addr.sin_port));

  const std::vector<StartFailure> cases = {
      {"redis unreachable", [&](ServerOptions& o) { o.redis_addr = dead_redis; },
       [&](ServerFixture&) { return "redis " + dead_redis; },
       false,
       true,
       {"Connection refused\n"},
       {"received exit signal", "create tables!"}},
      {"redis refuses the database number", [](ServerOptions& o) { o.redis_db = 100000; },
       [](ServerFixture& f) { return "redis " + f.options().redis_addr; },
       false,
       true,
       {"DB index is out of range\n"},
       {"received exit signal", "create tables!"}},
      {"listen port above 65535", nullptr,
       [](ServerFixture& f) {
         SetListen(f, "127.0.0.1:70000");
         return std::string("listen address \"127.0.0.1:70000\"");
       },
       false,
       false,
       {"port out of range 1-65535\n"},
       {"create tables!", "StartServer"}},
      {"listen port 0", nullptr,
       [](ServerFixture& f) {
         SetListen(f, "127.0.0.1:0");
         return std::string("listen address \"127.0.0.1:0\"");
       },
       false,
       false,
       {"port out of range 1-65535\n"},
       {"create tables!", "StartServer"}},
      {"listen port in use", nullptr,
       [&](ServerFixture& f) {
         const std::string addr = "127.0.0.1:" + std::to_string(taken_port);
         SetListen(f, addr);
         return "Listen listen tcp " + addr;
       },
       true,
       false,
       {"Address already in use\n"},
       {"received exit signal"}},
  };

  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStartFailure(c);
  }
  ::close(taken_fd);
  ::close(dead_fd);
}

// A database that refuses the login: the server runs on (the liveness
// checks reconnect later), and MariaDB's own reason is on standard error
// and in the persistence log, without the password.
TEST(ServerDb, RefusedLoginIsReportedAndTheServerRunsOn) {
  const std::string wrong = "not-the-password-7f3a";
  ServerFixture f(Opts());
  std::string conf = f.dir().Read("db.conf");
  const std::string right = "\"password\":\"" + f.options().mysql_password + "\"";
  size_t n = 0;
  for (size_t at; (at = conf.find(right)) != std::string::npos; ++n)
    conf.replace(at, right.size(), "\"password\":\"" + wrong + "\"");
  ASSERT_EQ(n, 2u) << conf;
  f.dir().Write("db.conf", conf);

  StartAndSubscribe(f);
  ASSERT_TRUE(f.WaitStderr("create tables!", 30s)) << f.RawStderr();
  const std::string err = f.Stderr();
  const std::string user = f.options().mysql_user;
  for (const std::string& db : {f.pool_db(), f.shares_db()}) {
    ExpectInOrder(err, {"open db!\n", "[db],open db err: " + user + "@tcp(",
                        ")/" + db + "?charset=utf8: ", "Access denied for user '" + user + "'"});
  }
  EXPECT_EQ(err.find(wrong), std::string::npos) << err;
  EXPECT_TRUE(f.WaitLog("db", "Access denied for user", 10s));
  EXPECT_EQ(f.ModuleLog("db").find(wrong), std::string::npos);
  EXPECT_NE(f.ModuleLog("db").find(R"("reconnect ping db":"failed","err":"Error 1045)"),
            std::string::npos)
      << f.ModuleLog("db");

  EXPECT_TRUE(f.Running());
  f.Signal(SIGTERM);
  EXPECT_EQ(f.Wait(30s), 0) << f.RawStderr();
  ExpectNoSanitizerReport(f);
}

// Every start writes "server" = coin without expiry, replacing an earlier
// value.
TEST(ServerRedis, StartWritesServerKey) {
  testenv::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  testenv::RawRedis raw("127.0.0.1", redis.port());
  raw.Do({"SET", "server", "old", "EX", "1000"});

  ServerOptions o = Opts("alph");
  o.redis_addr = redis.addr();
  ServerFixture f(o);
  StartAndSubscribe(f);
  EXPECT_EQ(raw.Get("server"), "alph");
  EXPECT_EQ(raw.Ttl("server"), -1);
  f.Signal(SIGINT);
  EXPECT_EQ(f.Wait(30s), 0);
}

// A coin name that matches no row (exact comparison) is refused at once.
TEST(ServerCoin, UnknownCoinIsRefused) {
  for (const std::string coin : {"Alph", "NEXA", "btc", ""}) {
    ServerFixture f(Opts(coin));
    ASSERT_TRUE(f.Start());
    ASSERT_EQ(f.Wait(30s), 1) << coin;
    EXPECT_NE(f.Stderr().find("unknown coin \"" + coin + "\""), std::string::npos) << f.Stderr();
    EXPECT_EQ(f.Stderr().find("open db!"), std::string::npos) << f.Stderr();
  }
}

// A stop while the bus floods the intake with jobs and signals keep
// coming: every task may still run while the process exits, and nothing
// touches freed memory (run under the sanitizers).
TEST(ServerStop, StopWhileJobsAreBusy) {
  ServerFixture f(Opts());
  StartAndSubscribe(f);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string job = R"({"header":")" + std::string(160, 'a') +
                            R"(","nBits":"1d00ffff","id":1,"timestamp":1,"target":")" +
                            std::string(64, 'f') + R"(","height":1})";
    while (!stop.load()) {
      f.Publish({"jobnexa", job});
      f.Publish({"jobnexa"});
    }
  });
  ASSERT_TRUE(f.WaitStderr("StartServer receive job! start", 10s));
  f.Signal(SIGUSR1);
  f.Signal(SIGTERM);
  std::this_thread::sleep_for(1500ms);
  f.Signal(SIGHUP);  // while stopping: logged, no further effect
  int status = f.Wait(30s);
  stop.store(true);
  flood.join();
  ASSERT_EQ(status, 0) << f.RawStderr();
  EXPECT_EQ(CountOf(f.Stderr(), "enter Stop\n"), 1u);
  ExpectNoSanitizerReport(f);
}

// Real timers: no job at all. The listener gives up waiting after 60 s and
// the watchdog stops the server after about 181 s, by the same path as a
// signal. The lower bounds count from before the start; the upper one from
// the subscription, so that a start slowed by a loaded machine is not
// counted against the watchdog.
TEST(ServerSlow, WatchdogEndsAfterJobSilence) {
  ServerFixture f(Opts());
  auto started = std::chrono::steady_clock::now();
  StartAndSubscribe(f);
  auto subscribed = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.WaitStderr("StartServer not receive job! exited", 75s)) << f.RawStderr();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 59s);
  // The server log is written by its writer thread, after the plain line.
  EXPECT_TRUE(f.WaitLog("server", R"("StartServer not receive job":"exited")", 5s))
      << f.ModuleLog("server");

  ASSERT_EQ(f.Wait(200s), 0) << f.RawStderr();
  auto ended = std::chrono::steady_clock::now();
  EXPECT_GE(ended - started, 180s);
  EXPECT_LE(ended - subscribed, 195s);
  EXPECT_NE(f.ModuleLog("server").find(R"("ServerLivingHandler exited":"timer expired")"),
            std::string::npos);
  ExpectInOrder(f.Stderr(), {"received exit signal\n", "enter Stop\n", "Stopped\n"});
}

}  // namespace
