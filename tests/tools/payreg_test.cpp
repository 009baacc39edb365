// End-to-end tests of the payreg program against the local MariaDB: each
// test gets a database of its own and runs the real binary.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace {

// Starts the payreg binary through the shell and judges it by its exit status, its two output
// streams and the rows it leaves behind. The fixture prepares a database with two coin tables and
// a settings file; its run helpers turn a list of arguments into a quoted command line and collect
// a Result. Failures go through ExpectFatal, while Table reads the stored rows over the fixture's
// own connection, independent of the program. Idle listeners and a second Admin holding a table
// lock play the servers that stall.
constexpr char kSalt[] = "abcdefgh1_yz";
// Well above the tool's own time limits on the database connection.
constexpr std::chrono::seconds kRunLimit{60};
// kAlias is derived from this address and kSalt, so changing either means computing kAlias again.
constexpr char kAddr[] = "nexa:qz1ab9c";
// md5("nexa:qz1ab9c" "abcdefgh1_yz")
constexpr char kAlias[] = "b6dd9767eb20be76e16458963d373520";

// Makes s one shell word. Inside single quotes only the quote itself is special, so it is written
// as close, escaped quote, reopen: a'b becomes 'a'\''b'. An empty string becomes '' and still
// reaches the program as an argument.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Local time in the same layout as the date column of Table. The fields have fixed width and run
// from year to second, so comparing two such strings as text compares the times.
std::string Now() {
  std::time_t t = std::time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Direct client connection used to set up and inspect the test database.
class Admin {
 public:
  Admin() : h_(mysql_init(nullptr)) {}
  ~Admin() {
    if (h_) mysql_close(h_);
  }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  bool Connect(const testenv::MysqlEnv& env) {
    // Without this the client library takes the host name "localhost" to mean the Unix socket and
    // ignores the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(h_, MYSQL_OPT_PROTOCOL, &protocol);
    return mysql_real_connect(h_, env.host.c_str(), env.user.c_str(), env.password.c_str(),
                              nullptr, static_cast<unsigned>(env.port), nullptr, 0) != nullptr;
  }
  // For statements that return no rows: a result set left unread here would make the next query on
  // this connection fail. The assertion leaves only Exec, not the calling test, though the test is
  // still marked as failed.
  void Exec(const std::string& sql) {
    ASSERT_EQ(mysql_query(h_, sql.c_str()), 0) << sql << ": " << mysql_error(h_);
  }
  // All rows of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (mysql_query(h_, sql.c_str()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(h_);
      return rows;
    }
    // Fetches the whole result at once, so the connection is free for the next query as soon as
    // the rows are copied.
    MYSQL_RES* res = mysql_store_result(h_);
    if (!res) return rows;
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::vector<std::string> r;
      // A NULL column arrives as a null pointer, from which no std::string may be built.
      for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? row[i] : "NULL");
      rows.push_back(r);
    }
    mysql_free_result(res);
    return rows;
  }

 private:
  MYSQL* h_;
};

// A listener on 127.0.0.1 that never accepts. The kernel still completes
// the TCP handshake of a client into its backlog, so the client is connected
// and then hears nothing.
class IdleListener {
 public:
  IdleListener() = default;
  ~IdleListener() {
    if (fd_ >= 0) close(fd_);
  }
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  // Binds with port 0, so the kernel picks a free port and getsockname reads it back for Server().
  // On failure the descriptor stays in fd_ and the destructor closes it.
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    return true;
  }
  // "127.0.0.1:<port>"
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // True when a client has connected.
  bool HasPending() const {
    // A listening socket polls readable while a completed connection waits to be accepted. The
    // zero timeout makes this a plain look, and since nothing here accepts, a connection made by a
    // program that has since exited still shows.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class PayregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testenv::Mysql();
    // Mysql() only records a failure when the variables are missing and returns anyway; this stops
    // before connecting with an empty host. A fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_FALSE(env_.host.empty());
    ASSERT_TRUE(admin_.Connect(env_));
    db_ = testenv::UniqueName("payreg");
    admin_.Exec("CREATE DATABASE " + db_);
    // Set only once the connection is up, because TearDown runs even after SetUp has failed and
    // must not then send a DROP.
    created_ = true;
    // Two coins, so that a test can show that the chosen table is written and the other is left
    // alone.
    for (const char* coin : {"nexa", "alph"})
      admin_.Exec("CREATE TABLE " + db_ + "." + coin +
                  "_address (id INT(10) AUTO_INCREMENT UNIQUE, date DATETIME NOT NULL, "
                  "addr VARCHAR(128), alias VARCHAR(128), valid TINYINT(1), PRIMARY KEY (addr))");
    WriteSettings(R"({"db_password":")" + env_.password + R"(","alias_salt":")" + kSalt + "\"}");
  }
  void TearDown() override {
    if (created_) admin_.Exec("DROP DATABASE " + db_);
  }

  void WriteSettings(const std::string& content) {
    dir_.Write("payreg.conf", content);
    // The mode of a newly written file depends on the umask, and the program refuses settings with
    // mode 0644, so the mode is set explicitly.
    ASSERT_EQ(chmod(dir_.File("payreg.conf").c_str(), 0600), 0);
  }

  // Leaves out the password and the coin: the password then comes from the settings file, and
  // tests add either flag when they need it.
  std::vector<std::string> ConnFlags() const {
    return {"-server", env_.host + ":" + std::to_string(env_.port), "-user", env_.user, "-db",
            db_};
  }

  // Adds no connection flags; tests that need the fixture's database use RunWith or pass their
  // own.
  Result Run(const std::vector<std::string>& args) {
    return RunWithSettings(dir_.File("payreg.conf"), args);
  }
  // A run that outlasts kRunLimit is killed and shows as status 124 or 137.
  Result RunWithSettings(const std::string& settings, const std::vector<std::string>& args) {
    // timeout sends its first signal after 60 s and a kill 5 s later, so a hanging program cannot
    // hang the suite. PAYREG_BIN is a string literal joined in at compile time.
    std::string cmd = "env PAYREG_SETTINGS=" + Quote(settings) + " timeout -k 5 " +
                      std::to_string(kRunLimit.count()) + " " PAYREG_BIN;
    for (const std::string& a : args) cmd += " " + Quote(a);
    // Shell returns standard output only, so standard error goes through a file, which each run
    // overwrites.
    cmd += " 2>" + Quote(dir_.File("stderr"));
    Result r;
    r.status = testenv::Shell(cmd, &r.out);
    r.err = dir_.Read("stderr");
    // The password never shows in any output.
    EXPECT_EQ(r.out.find(env_.password), std::string::npos) << r.out;
    // These checks apply to every run, whatever the test is about. They need a non-empty database
    // password, since an empty one would be found at position 0.
    EXPECT_EQ(r.err.find(env_.password), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kSalt), std::string::npos) << r.err;
    return r;
  }
  Result RunWith(std::vector<std::string> args) {
    std::vector<std::string> all = ConnFlags();
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }

  // Rows in order of insertion; the columns are 0 address, 1 alias, 2 valid and 3 date, the date
  // as text in the layout of Now().
  std::vector<std::vector<std::string>> Table(const std::string& coin) {
    return admin_.Rows("SELECT addr, alias, valid, DATE_FORMAT(date, '%Y-%m-%d %H:%i:%s') FROM " +
                       db_ + "." + coin + "_address ORDER BY id");
  }

  testenv::MysqlEnv env_;
  Admin admin_;
  std::string db_;
  bool created_ = false;
  testenv::TempDir dir_;
};

// A fatal message: one process line "YYYY/MM/DD HH:MM:SS <text>".
void ExpectFatal(const Result& r, const std::string& text_prefix) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A pattern of 20 characters in which 'd' stands for one digit and the rest must match exactly.
  const std::string form = "dddd/dd/dd dd:dd:dd ";
  // Keeps the loop below within r.err and requires some text after the prefix.
  ASSERT_GT(r.err.size(), form.size()) << r.err;
  for (size_t i = 0; i < form.size(); ++i) {
    bool ok = form[i] == 'd' ? (r.err[i] >= '0' && r.err[i] <= '9') : r.err[i] == form[i];
    ASSERT_TRUE(ok) << "no date and time prefix: " << r.err;
  }
  // The first newline must also be the last character, which rules out both a second line and a
  // missing line end.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // Compares only the start of the text, so details from the system or the database may follow.
  EXPECT_EQ(r.err.compare(form.size(), text_prefix.size(), text_prefix), 0) << r.err;
}

TEST_F(PayregTest, InsertsThenUpdates) {
  // The stored date has whole seconds, so the times taken before and after the run bound it
  // inclusively.
  std::string before = Now();
  // An empty -password counts as not given: the settings' password is used.
  Result r = RunWith({"-addr", kAddr, "-password", ""});
  std::string after = Now();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Address inserted: ") + kAddr + "\n");
  EXPECT_EQ(r.err, "");
  auto rows = Table("nexa");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], kAddr);
  EXPECT_EQ(rows[0][1], kAlias);
  EXPECT_EQ(rows[0][2], "1");
  EXPECT_GE(rows[0][3], before);
  EXPECT_LE(rows[0][3], after);

  // The second run writes date, alias and valid again.
  admin_.Exec("UPDATE " + db_ + ".nexa_address SET date = '2001-02-03 04:05:06', alias = 'x', "
              "valid = 0");
  before = Now();
  // Also covers the joined form -addr=value; the first run used two separate arguments.
  r = RunWith({"-addr=" + std::string(kAddr)});
  after = Now();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Address updated: ") + kAddr + "\n");
  rows = Table("nexa");
  // Still one row: the second run changed the existing one instead of adding another.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], kAlias);
  EXPECT_EQ(rows[0][2], "1");
  EXPECT_GE(rows[0][3], before);
  EXPECT_LE(rows[0][3], after);
  EXPECT_TRUE(Table("alph").empty());
}

TEST_F(PayregTest, CoinSelectsTableAndAddressIsAParameter) {
  // The quote and parenthesis would end a string literal if the address were pasted into the SQL.
  // Bound as a parameter, it is stored unchanged.
  const std::string addr = "alph:x'); DROP TABLE nexa_address; --";
  Result r = RunWith({"-coin", "alph", "-addr", addr});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Address inserted: " + addr + "\n");
  auto rows = Table("alph");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], addr);
  EXPECT_EQ(rows[0][1].size(), 32u);
  // Had the table been dropped, the query would fail and Rows would report it, so this checks more
  // than emptiness.
  EXPECT_TRUE(Table("nexa").empty());  // still there, still empty
}

TEST_F(PayregTest, RefusesCoinNamesBeforeConnecting) {
  // A connection attempt would leave a pending connection behind.
  IdleListener listener;
  ASSERT_TRUE(listener.Start());
  const std::string server = listener.Server();

  // Each name holds a character other than an ASCII letter, digit or underscore; "\xc3\xa9" is é
  // in UTF-8. The coin forms part of a table name, which SQL cannot take as a bound parameter.
  for (const char* coin : {"nexa;", "ne xa", "nexa_address WHERE 1; --", "a-b", "a.b",
                           "n\xc3\xa9xa", "a`b"}) {
    SCOPED_TRACE(coin);
    Result r = Run({"-server", server, "-user", env_.user, "-db", db_, "-coin", coin,
                    "-addr", kAddr});
    ExpectFatal(r, "Invalid coin name");
    EXPECT_FALSE(listener.HasPending()) << "payreg connected";
  }
}

TEST_F(PayregTest, MissingAddress) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-addr", ""}, {"-addr="}, {"-coin", "alph"}}) {
    ExpectFatal(Run(args), "Failed to param");
  }
}

TEST_F(PayregTest, DatabaseFailuresShowAtTheCountCheck) {
  // FreePort has released the port again, so nothing is expected to listen there and the
  // connection is refused.
  const std::string unreachable = "127.0.0.1:" + std::to_string(testenv::FreePort());
  const std::string server = env_.host + ":" + std::to_string(env_.port);
  // detail is text that must appear somewhere after the common prefix, to tell the causes apart.
  // The missing table is that of "ltc", a coin for which SetUp creates none.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* detail;
  } cases[] = {
      {"unreachable", {"-server", unreachable, "-user", env_.user, "-db", db_, "-addr", kAddr},
       "Can't connect"},
      {"missing table",
       {"-server", server, "-user", env_.user, "-db", db_, "-coin", "ltc", "-addr", kAddr},
       "doesn't exist"},
      {"missing database",
       {"-server", server, "-user", env_.user, "-db", db_ + "_none", "-addr", kAddr}, ""},
      {"wrong password",
       {"-server", server, "-user", env_.user, "-password", "not-it", "-db", db_, "-addr", kAddr},
       "Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.args);
    ExpectFatal(r, "Error checking if address exists: ");
    EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
  }
  EXPECT_TRUE(Table("nexa").empty());
}

// A server that accepts the connection but never greets, and a real server
// whose answer to the count check never comes (the table is locked): both
// end within the tool's time limits with the count check's message.
TEST_F(PayregTest, StalledServerEndsInTime) {
  IdleListener silent;
  ASSERT_TRUE(silent.Start());

  // A separate session, so the lock shuts out the program. Should the test end early, the
  // destructor closes the session, which frees the lock before TearDown drops the database.
  Admin locker;
  ASSERT_TRUE(locker.Connect(env_));
  locker.Exec("LOCK TABLES " + db_ + ".nexa_address WRITE");

  struct Case {
    const char* name;
    std::string server;
    const char* detail;
  } cases[] = {
      {"never greets", silent.Server(), "Lost connection"},
      {"never answers the query", env_.host + ":" + std::to_string(env_.port),
       "Lost connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run({"-server", c.server, "-user", env_.user, "-db", db_, "-addr", kAddr});
    // Expects status 1, so a run cut off by kRunLimit with 124 or 137 fails here.
    ExpectFatal(r, "Error checking if address exists: ");
    EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
  }
  // Must come before Table, whose query runs on another connection and would otherwise wait for
  // the lock.
  locker.Exec("UNLOCK TABLES");
  EXPECT_TRUE(Table("nexa").empty());
}

// Only a regular file is read as settings; anything else is refused at once,
// a FIFO with no writer included.
TEST_F(PayregTest, SettingsMustBeARegularFile) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a program that simply
  // opened its settings would hang here.
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir_.File("dir").c_str(), 0700), 0);
  for (const std::string& path : {fifo, dir_.File("dir"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Result r = RunWithSettings(path, {"-addr", kAddr});
    ExpectFatal(r, "settings file " + path + " is not a regular file");
  }
}

TEST_F(PayregTest, ServerAddressThatCannotBeUsed) {
  // The address has no port. This fails with the message for opening the database, not that of the
  // count check.
  ExpectFatal(Run({"-server", "127.0.0.1", "-addr", kAddr}), "Error opening database: ");
}

TEST_F(PayregTest, PasswordFromFlagOrSettings) {
  // Settings without a password: the flag must give it.
  WriteSettings(std::string(R"({"alias_salt":")") + kSalt + "\"}");
  // The steps of this test build on one another: each run uses the settings file as the lines
  // before it left it.
  ExpectFatal(RunWith({"-addr", kAddr}), "No database password");
  Result r = RunWith({"-addr", kAddr, "-password", env_.password});
  // The flag's value is on the command line, not in the output.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Address inserted: ") + kAddr + "\n");

  // Settings the tool refuses to use.
  WriteSettings(R"({"db_password":"x","alias_salt":"short"})");
  // The flag carries the right password, so the short salt is what gets the settings refused.
  ExpectFatal(RunWith({"-addr", kAddr, "-password", env_.password}), "settings file ");
  WriteSettings(std::string(R"({"db_password":"x","alias_salt":")") + kSalt + "\"}");
  // WriteSettings has just set 0600 again and restored the full salt, leaving the wider mode as
  // the reason for refusal.
  ASSERT_EQ(chmod(dir_.File("payreg.conf").c_str(), 0644), 0);
  ExpectFatal(RunWith({"-addr", kAddr}), "settings file ");
  ASSERT_EQ(unlink(dir_.File("payreg.conf").c_str()), 0);
  ExpectFatal(RunWith({"-addr", kAddr}), "cannot open settings file ");
}

TEST_F(PayregTest, FlagParserStatuses) {
  const std::string usage =
      "Usage of payreg:\n"
      "  -addr string\n    \tThe mining address (string)\n"
      "  -server string\n    \tThe db host and port (string)\n"
      "  -coin string\n    \tThe coin name (string)\n"
      "  -user string\n    \tThe db user (string)\n"
      "  -password string\n    \tThe db user's password (string)\n"
      "  -db string\n    \tThe db name (string)\n";
  // Help ends with 0 and a parse error with 2, both apart from the 1 of fatal errors. Standard
  // error is compared whole because these messages carry no date prefix, so ExpectFatal does not
  // fit.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"-addr", kAddr, "-h"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-addr"}, 2, "flag needs an argument: -addr\n" + usage},
      {{"---addr", "x"}, 2, "bad flag syntax: ---addr\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(Table("nexa").empty());
}

}  // namespace
