/*
 * Sets up a server on a private database, plays its miners and checks which shares became rows. A
 * test takes a fixture from OutageServer, may change its database user with UseServerUser, and
 * only then calls StartWithJob, since both write configuration the program is to start with.
 * Miners from AuthorizedMiner then send SubmitLine texts with nonces from OutageNonce. Those
 * nonces are the key that RowsByNonce and ExpectOneRowEach use to match shares to rows.
 */
#include "tests/support/nexa_outage.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace testenv {

using namespace std::chrono_literals;

// The target begins with 20 zero hex digits, which is 80 zero bits: read as a big-endian number,
// about one hash in 2^80 would meet it.
const std::string& OutageJob() {
  static const std::string job =
      "{\"header\":\"" + std::string(62, '1') +
      "ab\",\"nBits\":\"1d00ffff\",\"id\":7,\"timestamp\":1700000000,\"target\":\"" +
      std::string(20, '0') + std::string(44, 'f') + "\",\"height\":5000,\"extranonce2_size\":4}";
  return job;
}

std::unique_ptr<ServerFixture> OutageServer(const std::string& binary, const PrivateMariaDb& db) {
  ServerOptions o;
  o.binary = binary;
  o.coin = "nexa";
  o.mysql_host = db.host();
  o.mysql_port = db.port();
  o.mysql_user = db.user();
  o.mysql_password = db.password();
  o.log_level = "info";
  auto f = std::make_unique<ServerFixture>(o);
  std::string conf = f->DefaultServerConf();
  // Replaces the text from the key up to the next comma, so the default configuration must hold
  // both keys, each with a comma after its value.
  for (const char* key : {"\"start_diff\":", "\"diff_min\":"}) {
    size_t at = conf.find(key) + std::string(key).size();
    conf.replace(at, conf.find(',', at) - at, "1e-12");
  }
  f->WriteServerConf(conf);
  return f;
}

bool StartWithJob(ServerFixture& f, std::string* err) {
  if (!f.Start()) {
    *err = "cannot start the server: " + f.RawStderr();
  } else if (!f.WaitSubscribed(30s)) {
    *err = "the server did not subscribe";
  } else if (!f.Publish({"jobnexa", OutageJob()})) {
    *err = "the job was not published";
  } else if (!f.WaitStderr("StartServer receive job! start", 20s)) {
    *err = "the server did not take the job: " + f.RawStderr();
  } else {
    return true;
  }
  return false;
}

std::unique_ptr<StratumConn> AuthorizedMiner(ServerFixture& f, const std::string& user) {
  std::unique_ptr<StratumConn> c;
  // The listener may open a little after the job is taken, so connecting is tried up to 200 times,
  // 50 ms apart, about 10 s in all.
  for (int t = 0; t < 200 && !c; t++) {
    std::string err;
    c = StratumConn::Connect(f.listen_port(), &err);
    if (!c) std::this_thread::sleep_for(50ms);
  }
  // The replies to the two requests are not checked one by one; the arrival of a notify stands for
  // success.
  if (!c ||
      !c->Send("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"cpuminer/2.5\"]}\n") ||
      !c->Send("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"" + user +
               ".rig\",\"x\"]}\n") ||
      !c->ReadUntil("\"mining.notify\"", 10s))
    return nullptr;
  return c;
}

std::string AckLine(int id) {
  return "{\"result\":true,\"id\":" + std::to_string(id) + ",\"error\":null}\n";
}

std::string SubmitLine(const std::string& user, int id, const std::string& job,
                       const std::string& nonce) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"mining.submit\",\"params\":{\"worker\":"
         "\"" + user + ".rig\",\"jobId\":\"" + job + "\",\"nonce\":\"" + nonce + "\"}}\n";
}

// Fixed-width fields keep the parts from running into each other: miner 2, round 3, kind 1 gives
// 00000002 00000003 0000000000000001 without the spaces, 32 digits or 16 bytes. The digits are
// lower case, and the row lookup compares them as text.
std::string OutageNonce(size_t miner, int round, int kind) {
  char b[64];
  std::snprintf(b, sizeof b, "%08x%08x%016x", static_cast<unsigned>(miner),
                static_cast<unsigned>(round), static_cast<unsigned>(kind));
  return b;
}

// Returns the whole standard error, not just the matching line, so that the stack traces come with
// it. LeakSanitizer normally reports at process exit, so leaks show only after the server has
// ended.
std::string SanitizerReport(const ServerFixture& f) {
  const std::string err = f.RawStderr();
  for (const char* s : {"AddressSanitizer", "runtime error", "LeakSanitizer"})
    if (err.find(s) != std::string::npos) return err;
  return "";
}

bool UseServerUser(const ServerFixture& f, const PrivateMariaDb& db,
                   const std::string& shares_grants, std::string* err) {
  const std::string who = kServerUser;
  if (!db.RootSql("CREATE USER " + who + " IDENTIFIED BY 'pserver-pw';"
                  "GRANT ALL ON " + f.pool_db() + ".* TO " + who + ";"
                  "GRANT " + shares_grants + " ON " + f.shares_db() + ".* TO " + who + ";",
                  nullptr, err))
    return false;
  std::string conf = f.dir().Read("db.conf");
  const std::string from =
      "\"username\":\"" + db.user() + "\",\"password\":\"" + db.password() + "\"";
  // Each pass searches from the start again, so the loop ends only because the new text does not
  // contain the old one; the fixture's own sign-in must differ from the new one.
  for (size_t at; (at = conf.find(from)) != std::string::npos;)
    conf.replace(at, from.size(), "\"username\":\"pserver\",\"password\":\"pserver-pw\"");
  f.dir().Write("db.conf", conf);
  return true;
}

// Doubled rows count towards want. With want 3 and rows a, a, b the wait ends at once, and
// ExpectOneRowEach then reports c as missing and a as doubled. The map is rebuilt on each poll,
// and the query runs at least once even with a zero timeout.
std::map<std::string, int> RowsByNonce(const ServerFixture& f, const std::string& from,
                                       size_t want, std::chrono::milliseconds timeout) {
  std::map<std::string, int> rows;
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    rows.clear();
    size_t total = 0;
    for (const std::string& line :
         f.Sql(f.shares_db(), "SELECT nonce, COUNT(*) FROM " + from + " GROUP BY nonce")) {
      const size_t tab = line.find('\t');
      const int n = std::stoi(line.substr(tab + 1));
      rows[line.substr(0, tab)] = n;
      total += static_cast<size_t>(n);
    }
    if (total >= want || std::chrono::steady_clock::now() > end) return rows;
    std::this_thread::sleep_for(100ms);
  }
}

void ExpectOneRowEach(const std::vector<std::string>& nonces,
                      const std::map<std::string, int>& rows) {
  size_t missing = 0, doubled = 0;
  for (const std::string& n : nonces) missing += rows.count(n) == 0 ? 1 : 0;
  // This looks at all rows found, so a doubled nonce fails the test even when it is not in nonces;
  // a single unexpected one does not.
  for (const auto& [n, c] : rows) doubled += c > 1 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << nonces.size() << " rows";
  EXPECT_EQ(doubled, 0u) << "of " << nonces.size() << " rows";
}

}  // namespace testenv
