// PoolDb: one MySQL database as a pool of connections opened on demand and
// shared by many threads. Each operation takes an idle connection (or opens
// a new one), runs on it alone and hands it back; there is no limit on the
// number of open connections, and at most kMaxIdle are kept idle. After a
// refusal for want of a privilege no idle connection is kept, so that the
// next operation runs in a new session, which sees the grants of now.
//
// Ownership: held by shared_ptr. A handle that was closed (or replaced by a
// reconnect and then closed) stays a valid object; every later operation
// fails with kErrClosed. Connections in use at Close are closed when their
// operation ends.
//
// Thread-safety: every operation may be called from many threads at once.
// Logg is set before the handle is shared and not changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/error.h"
#include "internal/db/mysql_handle.h"
#include "internal/db/records.h"
#include "internal/utility/logger.h"
#include "internal/utility/mutex.h"

namespace db {

struct DbContext;

class PoolDb {
 public:
  static constexpr size_t kMaxIdle = 8;

  explicit PoolDb(ConnParams params) : params_(std::move(params)) {}
  ~PoolDb();
  PoolDb(const PoolDb&) = delete;
  PoolDb& operator=(const PoolDb&) = delete;

  // Logger for this handle's messages; may be null (then nothing is logged).
  std::shared_ptr<utility::Logger> Logg;

  // Runs a query; a failure is logged ("query db err") and returned with
  // an empty result.
  [[nodiscard]] std::pair<Rows, Error> QueryPoolDb(std::string_view query,
                                                   const std::vector<Value>& args = {});
  // Writes one record into <coinType>_<table>; see statements.h. detail
  // (may be null) receives the failure's MySQL number and stage, so a
  // caller can tell an unreachable database from a refused row.
  [[nodiscard]] Error InsertPoolDb(std::string_view table, std::string_view coinType,
                                   const DbRecord& result, OpError* detail = nullptr);
  // Runs one statement with '?' parameters; logs nothing. Returns the
  // number of affected rows, 0 with the error on failure.
  [[nodiscard]] std::pair<int64_t, Error> UpdatePoolDb(std::string_view sql,
                                                       const std::vector<Value>& args);
  // Up to three pings 200 ms apart; 0 when one answered, -1 otherwise,
  // with the last ping's error in *last when given. Stops at once when
  // ctx.DbExit is set. See liveness.h.
  [[nodiscard]] int PingPoolDb(const DbContext& ctx, Error* last = nullptr);
  // Closes the handle; later operations fail. Idempotent; never fails.
  Error ClosePoolDb();

  // Unlogged building blocks of the operations above.
  [[nodiscard]] Error Ping();
  [[nodiscard]] Error Query(std::string_view sql, const std::vector<Value>& args, Rows* out);
  // Query with the failure's MySQL number and stage.
  [[nodiscard]] OpError QueryOp(std::string_view sql, const std::vector<Value>& args, Rows* out);
  // failed_at (may be null) tells where a failure happened: Connect or
  // Prepare before the statement ran, Execute or Fetch after.
  [[nodiscard]] Error Exec(std::string_view sql, const std::vector<Value>& args, int64_t* affected,
                           Stage* failed_at = nullptr);
  // Exec with the failure's MySQL number and stage.
  [[nodiscard]] OpError ExecOp(std::string_view sql, const std::vector<Value>& args,
                               int64_t* affected);
  // The first row of a query; kErrNoRows when it yields none.
  [[nodiscard]] Error QueryRow(std::string_view sql, const std::vector<Value>& args, Row* out);

  [[nodiscard]] bool closed() const;
  [[nodiscard]] size_t IdleCount() const;
  [[nodiscard]] const ConnParams& params() const { return params_; }

 private:
  template <typename Fn>
  [[nodiscard]] OpError WithConn(bool idempotent, Fn&& fn);
  void Release(MysqlConn c);
  void DropIdle();

  const ConnParams params_;
  mutable utility::Mutex mu_;
  std::vector<MysqlConn> idle_ GUARDED_BY(mu_);  // newest last
  bool closed_ GUARDED_BY(mu_) = false;
};

// Opens a handle for a connection text of the form
//   user:password@tcp(host:port)/dbname?charset=utf8
// Only parses the text: the first connection is made by the first
// operation. driver must be "mysql". On error returns null and the error.
[[nodiscard]] std::pair<std::shared_ptr<PoolDb>, Error> OpenPoolDb(std::string_view driver,
                                                                   std::string_view conn);

// Parses a connection text (as OpenPoolDb). Exposed for tests.
[[nodiscard]] Error ParseConnText(std::string_view conn, ConnParams* out);

}  // namespace db
