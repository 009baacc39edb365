// Replay of the block-detail recovery file at start, against a bare client
// writing the same rows, on the MariaDB of .run/env.
//
//   source .run/env && build/<dir>/bench/replay_bench [--rows=100000] [--reps=3] [--server=PATH]
//                                                     [--no-mark]
//
// Each repetition, in this order:
//   floor:  one MariaDB Connector/C connection inserts the rows into a fresh
//           table of the block-detail schema, in multi-row INSERTs of 1,000
//           rows in autocommit (the statement texts are built before the
//           clock starts);
//   server: a fresh server folder (ServerFixture: its own pool and shares
//           databases, db.conf at log level info) whose recovery file holds
//           the same rows, with the mark an outage leaves beside it (none
//           with --no-mark: every row is then looked for in the table
//           first), and whose block-detail table exists and is empty;
//           the clock runs from the start of the real server program until
//           the file is gone and the table holds every row.
// Prints min and median seconds of each and of the per-repetition ratio
// server / floor, with the machine.
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "internal/db/datetime.h"
#include "internal/db/detail_row_json.h"
#include "internal/db/records.h"
#include "internal/db/schema.h"
#include "tests/support/server_fixture.h"
#include "tests/support/testenv.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBatch = 1000;
constexpr const char* kRecoveryFile = "blk_detail_recovery.jsonl";

// Rows as accepted shares of 50 miners at one height make them.
std::vector<db::BlkDetail_db_msg> MakeRows(size_t n) {
  std::vector<db::BlkDetail_db_msg> rows(n);
  const utility::ZonedTime now = utility::ZonedTime::Now();
  for (size_t i = 0; i < n; i++) {
    const unsigned k = static_cast<unsigned>(i);
    char hex[65];
    std::snprintf(hex, sizeof hex, "%056x%08x", 0x1u, k);
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%016x%016x", 0xabcdu, k);
    db::BlkDetail_db_msg& r = rows[i];
    r.Msg = "blk_detail";
    r.MinerType = "nexa";
    r.Date = now;
    r.Height = 5000;
    r.Hash = hex;
    r.User = "usr" + std::to_string(i % 50);
    r.Miner = "rig";
    r.Index = "0";
    r.Miner_diff = 16;
    r.Pool_diff = 1;
    r.Nonce = nonce;
    r.SubIdx = -1;
  }
  return rows;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "replay_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare Connector/C session.
class Client {
 public:
  explicit Client(const testenv::MysqlEnv& env) : m_(mysql_init(nullptr)) {
    if (!m_ || !mysql_real_connect(m_, env.host.c_str(), env.user.c_str(), env.password.c_str(),
                                   nullptr, static_cast<unsigned>(env.port), nullptr, 0))
      Die(std::string("connect: ") + (m_ ? mysql_error(m_) : "out of memory"));
  }
  ~Client() { mysql_close(m_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Run(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0)
      Die(sql.substr(0, 80) + ": " + mysql_error(m_));
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
  }
  std::string Escape(const std::string& s) {
    std::string out(2 * s.size() + 1, '\0');
    out.resize(mysql_real_escape_string(m_, out.data(), s.data(), s.size()));
    return "'" + out + "'";
  }

 private:
  MYSQL* m_;
};

// The multi-row INSERTs of the floor, kBatch rows each.
std::vector<std::string> FloorStatements(Client& c, const std::string& table,
                                         const std::vector<db::BlkDetail_db_msg>& rows) {
  std::vector<std::string> out;
  for (size_t at = 0; at < rows.size(); at += kBatch) {
    std::string sql = "INSERT INTO " + table +
                      " (date, height, hash, user, miner, refindex, success, miner_diff, "
                      "pool_diff, nonce, subidx) VALUES ";
    for (size_t i = at; i < rows.size() && i < at + kBatch; i++) {
      const db::BlkDetail_db_msg& r = rows[i];
      if (i > at) sql += ',';
      sql += "(" + c.Escape(db::DateText(r.Date)) + "," + std::to_string(r.Height) + "," +
             c.Escape(r.Hash) + "," + c.Escape(r.User) + "," + c.Escape(r.Miner) + "," +
             c.Escape(r.Index) + "," + std::to_string(r.Success) + "," +
             std::to_string(r.Miner_diff) + "," + std::to_string(r.Pool_diff) + "," +
             c.Escape(r.Nonce) + "," + std::to_string(r.SubIdx) + ")";
    }
    out.push_back(std::move(sql));
  }
  return out;
}

double Floor(const testenv::MysqlEnv& env, const std::vector<db::BlkDetail_db_msg>& rows) {
  Client c(env);
  const std::string database = testenv::UniqueName("replay_floor_");
  const std::string table = "nexa_blk_detail";
  c.Run("CREATE DATABASE " + database);
  c.Run("USE " + database);
  c.Run(db::CreateTableStatement("blk_detail", table));
  const std::vector<std::string> statements = FloorStatements(c, table, rows);
  const auto t0 = Clock::now();
  for (const std::string& s : statements) c.Run(s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  c.Run("DROP DATABASE " + database);
  return secs;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The mark of a file none of whose rows is written yet: inode, offset 0,
// no row in doubt.
void WriteMark(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) Die("cannot stat " + file);
  char text[80];
  std::snprintf(text, sizeof text, "%020llu %020llu %020d\n",
                static_cast<unsigned long long>(st.st_ino), 0ULL, 0);
  std::ofstream(file + ".pos") << text;
}

double Replay(const std::string& server, const std::string& file_text, size_t n, bool mark) {
  testenv::ServerOptions o;
  o.binary = server;
  o.coin = "nexa";
  o.log_level = "info";
  o.die_with_starter = true;
  testenv::ServerFixture f(o);
  std::string dbconf = f.dir().Read("db.conf");
  const std::string debug = "\"level\":\"debug\"";
  dbconf.replace(dbconf.find(debug), debug.size(), "\"level\":\"info\"");
  f.dir().Write("db.conf", dbconf);
  f.dir().Write(kRecoveryFile, file_text);
  (void)f.Sql(f.shares_db(), db::CreateTableStatement("blk_detail", "nexa_blk_detail"));
  const std::string file = f.dir().File(kRecoveryFile);
  if (mark) WriteMark(file);
  const std::string count = "SELECT COUNT(*) FROM nexa_blk_detail";

  const auto t0 = Clock::now();
  if (!f.Start()) Die("cannot start " + server);
  const auto deadline = t0 + 600s;
  while (Exists(file)) {
    if (Clock::now() > deadline || !f.Running()) Die("replay did not finish:\n" + f.RawStderr());
    std::this_thread::sleep_for(5ms);
  }
  while (f.Sql(f.shares_db(), count) != std::vector<std::string>{std::to_string(n)}) {
    if (Clock::now() > deadline) Die("the table does not hold every row");
    std::this_thread::sleep_for(20ms);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.Signal(SIGTERM);
  if (f.Wait(60s) != 0) std::fprintf(stderr, "server stop: %s\n", f.RawStderr().c_str());
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 100000;
  int reps = 3;
  std::string server = POOL_SERVER_BIN;
  bool mark = true;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--rows=", 0) == 0) {
      n = std::stoul(a.substr(7));
    } else if (a.rfind("--reps=", 0) == 0) {
      reps = std::stoi(a.substr(7));
    } else if (a == "--no-mark") {
      mark = false;
    } else if (a.rfind("--server=", 0) == 0) {
      server = a.substr(9);
    } else {
      std::fprintf(stderr, "usage: %s [--rows=100000] [--reps=3] [--server=PATH] [--no-mark]\n",
                   argv[0]);
      return 2;
    }
  }
  const testenv::MysqlEnv env = testenv::Mysql();
  if (env.host.empty()) Die("no MariaDB: source .run/env first");
  const std::vector<db::BlkDetail_db_msg> rows = MakeRows(n);
  std::string file_text;
  for (const db::BlkDetail_db_msg& r : rows)
    if (!db::AppendDetailRowLine(file_text, r)) Die("row does not encode");

  std::printf("machine: %s\nrows: %zu, floor batches of %zu, %d repetitions, %s\n",
              Machine().c_str(), n, kBatch, reps, mark ? "with the mark" : "without a mark");
  std::vector<double> floors, replays, ratios;
  for (int r = 0; r < reps; r++) {
    const double fl = Floor(env, rows);
    const double re = Replay(server, file_text, n, mark);
    std::printf("rep %d: floor %.3f s, replay %.3f s, ratio %.2f\n", r + 1, fl, re, re / fl);
    std::fflush(stdout);
    floors.push_back(fl);
    replays.push_back(re);
    ratios.push_back(re / fl);
  }
  const Stat f = Summarise(floors), s = Summarise(replays), q = Summarise(ratios);
  std::printf("floor  (bare client, INSERTs of %zu rows): min %.3f s, median %.3f s\n", kBatch,
              f.min, f.median);
  std::printf("replay (server start until the file is gone and every row is in the table): "
              "min %.3f s, median %.3f s\n",
              s.min, s.median);
  std::printf("ratio  replay / floor: min %.2f, median %.2f\n", q.min, q.median);
  return 0;
}
