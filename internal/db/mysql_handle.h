// Thin RAII layer over MariaDB Connector/C: one owner per MYSQL*,
// MYSQL_STMT* and MYSQL_RES*, statement parameters as values, and fully
// buffered result rows.
//
// Thread-safety: a MysqlConn (and the statements made on it) is used by one
// thread at a time; PoolDb hands each statement its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mysql.h>

#include "internal/db/error.h"

namespace db {

// One statement parameter. A time_point is written as a UTC DATETIME
// (whole seconds); a bool as 1 or 0; monostate as NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string,
                           std::chrono::system_clock::time_point>;

// One result row; nullopt for SQL NULL. Numbers arrive as their text.
using Row = std::vector<std::optional<std::string>>;

struct Rows {
  std::vector<std::string> Columns;
  std::vector<Row> Data;
};

// Where and how to connect. The time limits keep a dead host from holding
// a caller (and any lock it holds) for longer than a few seconds per
// attempt; no statement of this system runs anywhere near them.
struct ConnParams {
  std::string User;
  std::string Password;
  std::string Host;  // always reached over TCP
  int Port = 0;
  std::string Dbname;
  std::string Charset;  // empty: the client's default
  unsigned ConnectTimeoutSec = 5;
  unsigned ReadTimeoutSec = 10;
  unsigned WriteTimeoutSec = 10;
};

class MysqlResult {
 public:
  MysqlResult() = default;
  explicit MysqlResult(MYSQL_RES* r) : r_(r) {}
  ~MysqlResult() { reset(); }
  MysqlResult(MysqlResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  MysqlResult& operator=(MysqlResult&& o) noexcept;
  MysqlResult(const MysqlResult&) = delete;
  MysqlResult& operator=(const MysqlResult&) = delete;

  [[nodiscard]] MYSQL_RES* get() const { return r_; }
  void reset();

 private:
  MYSQL_RES* r_ = nullptr;
};

class MysqlStmt {
 public:
  MysqlStmt() = default;
  explicit MysqlStmt(MYSQL_STMT* s) : s_(s) {}
  ~MysqlStmt() { reset(); }
  MysqlStmt(MysqlStmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  MysqlStmt& operator=(MysqlStmt&& o) noexcept;
  MysqlStmt(const MysqlStmt&) = delete;
  MysqlStmt& operator=(const MysqlStmt&) = delete;

  [[nodiscard]] MYSQL_STMT* get() const { return s_; }
  void reset();

 private:
  MYSQL_STMT* s_ = nullptr;
};

// Where a failure happened, so the pool can tell whether a statement
// reached the server at all (only then is it unsafe to try again).
enum class Stage { Connect, Prepare, Execute, Fetch };

struct OpError {
  Error err;
  unsigned code = 0;  // MySQL error number, 0 when none
  Stage stage = Stage::Execute;
  // The server's id of the session the statement ran on (0: none), so
  // that a statement whose outcome is unknown can be ended there.
  uint64_t session = 0;
  explicit operator bool() const { return static_cast<bool>(err); }
};

class MysqlConn {
 public:
  MysqlConn() = default;
  ~MysqlConn() { reset(); }
  MysqlConn(MysqlConn&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  MysqlConn& operator=(MysqlConn&& o) noexcept;
  MysqlConn(const MysqlConn&) = delete;
  MysqlConn& operator=(const MysqlConn&) = delete;

  // Connects. On failure returns an error and leaves *out empty.
  [[nodiscard]] static OpError Connect(const ConnParams& p, MysqlConn* out);

  [[nodiscard]] bool valid() const { return m_ != nullptr; }
  void reset();
  // The server's id of this session; 0 when not connected.
  [[nodiscard]] uint64_t session() const { return m_ ? mysql_thread_id(m_) : 0; }

  [[nodiscard]] OpError Ping();
  // Runs sql; with args as a prepared statement, without as plain text.
  // rows (may be null) receives the result set, affected the row count.
  [[nodiscard]] OpError Run(std::string_view sql, const std::vector<Value>& args, Rows* rows,
                            int64_t* affected);

  // A client-side error (2000-2999) leaves the connection unfit for reuse.
  [[nodiscard]] static bool ConnectionBroken(unsigned code) { return code >= 2000 && code < 3000; }
  // A refusal for want of a privilege. MariaDB gives a session the grants
  // of a database when it starts, so a session refused one is unfit for
  // reuse too: a grant given back later would never reach it.
  [[nodiscard]] static bool AccessDenied(unsigned code);

 private:
  [[nodiscard]] OpError Fail(Stage st) const;
  [[nodiscard]] OpError FailStmt(MYSQL_STMT* s, Stage st) const;
  [[nodiscard]] OpError RunText(std::string_view sql, Rows* rows, int64_t* affected);
  [[nodiscard]] OpError RunPrepared(std::string_view sql, const std::vector<Value>& args,
                                    Rows* rows, int64_t* affected);

  MYSQL* m_ = nullptr;
};

// "Error <n> (<sqlstate>): <message>".
[[nodiscard]] std::string FormatMysqlError(unsigned code, const char* sqlstate, const char* msg);

}  // namespace db
