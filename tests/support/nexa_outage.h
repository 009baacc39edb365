// What the block-detail outage tests share: a "nexa" server whose shares
// database is a private MariaDB the test can stop, kill and pause, every
// share at the lowest difficulty, one job no hash turns into a block
// candidate, and the lines the miners send and get.
//
// Not thread-safe; one test owns what it makes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/private_mariadb.h"
#include "tests/support/server_fixture.h"
#include "tests/support/stratum_client.h"

namespace testenv {

// The job: a network target no hash meets in practice, so only the
// block-detail rows reach the databases.
[[nodiscard]] const std::string& OutageJob();

// A fixture for `binary` ("nexa", log level info) on db, with start_diff
// and diff_min so low that every share is accepted.
[[nodiscard]] std::unique_ptr<ServerFixture> OutageServer(const std::string& binary,
                                                          const PrivateMariaDb& db);

// Starts the program and hands it the job; false (with the reason in
// *err) when it does not take it.
[[nodiscard]] bool StartWithJob(ServerFixture& f, std::string* err);

// A miner that has subscribed and authorized as "<user>.rig" and has its
// first notify; null when it could not.
[[nodiscard]] std::unique_ptr<StratumConn> AuthorizedMiner(ServerFixture& f,
                                                           const std::string& user);

// The acknowledgement of request id.
[[nodiscard]] std::string AckLine(int id);
// A submit of "<user>.rig" for the job id and nonce.
[[nodiscard]] std::string SubmitLine(const std::string& user, int id, const std::string& job,
                                     const std::string& nonce);
// A nonce unique to (miner, round, kind).
[[nodiscard]] std::string OutageNonce(size_t miner, int round, int kind);

// A sanitizer report in the program's standard error, or "".
[[nodiscard]] std::string SanitizerReport(const ServerFixture& f);

// The MariaDB user the server signs in as after UseServerUser.
inline constexpr const char* kServerUser = "'pserver'@'127.0.0.1'";
// Makes kServerUser with every privilege on f's pool database and
// `shares_grants` (a GRANT's privilege list) on its shares database, and
// writes f's db.conf to sign in as that user; call before the start.
// False with *err set when the user cannot be made.
[[nodiscard]] bool UseServerUser(const ServerFixture& f, const PrivateMariaDb& db,
                                 const std::string& shares_grants, std::string* err);

// nonce -> number of rows in `from` of the shares database (a table name,
// with a WHERE clause when wanted), once they number `want` in all, or
// after timeout.
[[nodiscard]] std::map<std::string, int> RowsByNonce(const ServerFixture& f,
                                                     const std::string& from, size_t want,
                                                     std::chrono::milliseconds timeout);
// Every nonce given has a row, and no row is there twice (expectations of
// the running test).
void ExpectOneRowEach(const std::vector<std::string>& nonces,
                      const std::map<std::string, int>& rows);

}  // namespace testenv
