/*
 * Runs SQL through the MariaDB client library and turns results and failures into plain values.
 * Connect opens a session; Run then clears the outputs and sends a statement as text when it has
 * no arguments, or prepares and binds it otherwise. Both paths buffer the whole result in the
 * client before copying rows out. Library failures become an OpError with stage, number and text,
 * taken from the connection or the statement, whichever holds the error.
 */
#include "internal/db/mysql_handle.h"

#include <ctime>
#include <mutex>

#include <errmsg.h>
#include <mysqld_error.h>

namespace db {

namespace {

std::once_flag g_library_once;

// mysql_library_init is not thread-safe; connections are opened from many
// threads, so it runs exactly once.
void LibraryInit() {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Storage behind one bound parameter; MYSQL_BIND points into it, so the
// slots must not move while the statement runs.
struct Slot {
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  signed char b = 0;
  MYSQL_TIME t{};
  unsigned long len = 0;
};

// The case numbers are positions in the Value variant, so a change to its order must be matched
// here. The bind points into slot and, for strings, into v itself; both must stay in place until
// the statement has executed.
void BindValue(const Value& v, Slot& slot, MYSQL_BIND& b) {
  b = MYSQL_BIND{};
  switch (v.index()) {
    case 0:
      b.buffer_type = MYSQL_TYPE_NULL;
      break;
    case 1:
      slot.i = std::get<int64_t>(v);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &slot.i;
      break;
    case 2:
      slot.u = std::get<uint64_t>(v);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &slot.u;
      // Without this flag, values above the signed 64-bit maximum would be read as negative.
      b.is_unsigned = 1;
      break;
    case 3:
      slot.d = std::get<double>(v);
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &slot.d;
      break;
    case 4:
      slot.b = std::get<bool>(v) ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &slot.b;
      break;
    case 5: {
      const std::string& s = std::get<std::string>(v);
      slot.len = static_cast<unsigned long>(s.size());
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = slot.len;
      b.length = &slot.len;
      break;
    }
    case 6: {
      // floor goes to the earlier second even before 1970: -0.5 s becomes -1, where a plain cast
      // would give 0.
      auto tp = std::chrono::floor<std::chrono::seconds>(
          std::get<std::chrono::system_clock::time_point>(v));
      time_t secs = static_cast<time_t>(tp.time_since_epoch().count());
      struct tm tm {};
      gmtime_r(&secs, &tm);
      slot.t = MYSQL_TIME{};
      // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is
      // January 2024.
      slot.t.year = static_cast<unsigned>(tm.tm_year + 1900);
      slot.t.month = static_cast<unsigned>(tm.tm_mon + 1);
      slot.t.day = static_cast<unsigned>(tm.tm_mday);
      slot.t.hour = static_cast<unsigned>(tm.tm_hour);
      slot.t.minute = static_cast<unsigned>(tm.tm_min);
      slot.t.second = static_cast<unsigned>(tm.tm_sec);
      slot.t.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &slot.t;
      break;
    }
  }
}

}  // namespace

bool MysqlConn::AccessDenied(unsigned code) {
  switch (code) {
    case ER_DBACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_ERROR:
    case ER_KILL_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_NO_PERMISSION_TO_CREATE_USER:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_PROCACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
    case ER_ACCESS_DENIED_CHANGE_USER_ERROR:
    case ER_KILL_QUERY_DENIED_ERROR:
      return true;
    default:
      return false;
  }
}

// Code 1045 with state "28000" and message "x" gives "Error 1045 (28000): x"; a null or empty
// state drops the parentheses. A null message counts as empty, since a string cannot be built from
// null.
std::string FormatMysqlError(unsigned code, const char* sqlstate, const char* msg) {
  std::string s = "Error " + std::to_string(code);
  if (sqlstate && *sqlstate) s += std::string(" (") + sqlstate + ")";
  s += ": ";
  s += msg ? msg : "";
  return s;
}

// Frees the result held so far before taking the other's. Without the self check, assigning an
// object to itself would free its own result.
MysqlResult& MysqlResult::operator=(MysqlResult&& o) noexcept {
  if (this != &o) {
    reset();
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

// Clearing the pointer lets the destructor run after an explicit reset without freeing twice.
void MysqlResult::reset() {
  if (r_) mysql_free_result(r_);
  r_ = nullptr;
}

MysqlStmt& MysqlStmt::operator=(MysqlStmt&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

void MysqlStmt::reset() {
  if (s_) mysql_stmt_close(s_);
  s_ = nullptr;
}

MysqlConn& MysqlConn::operator=(MysqlConn&& o) noexcept {
  if (this != &o) {
    reset();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void MysqlConn::reset() {
  if (m_) mysql_close(m_);
  m_ = nullptr;
}

// Empties *out first and fills it only after a successful connect, so a failure never leaves an
// earlier session in it.
OpError MysqlConn::Connect(const ConnParams& p, MysqlConn* out) {
  LibraryInit();
  out->reset();
  OpError e;
  e.stage = Stage::Connect;
  // Checked before the cast to unsigned below, which would turn -1 into 4294967295.
  if (p.Port <= 0 || p.Port > 65535) {
    e.err = Error("dial tcp " + p.Host + ":" + std::to_string(p.Port) + ": invalid port");
    e.code = CR_CONN_HOST_ERROR;
    return e;
  }
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    e.err = Error("mysql_init: out of memory");
    e.code = CR_OUT_OF_MEMORY;
    return e;
  }
  // From here c owns m, so a failed connect closes it on return, after Fail has copied the error
  // text.
  MysqlConn c;
  c.m_ = m;
  // These options must be set before mysql_real_connect, which is where they take effect.
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &p.ConnectTimeoutSec);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &p.ReadTimeoutSec);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &p.WriteTimeoutSec);
  // With reconnect off, a ping on a dead session fails instead of quietly opening a new session
  // under another id.
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  if (!p.Charset.empty()) mysql_options(m, MYSQL_SET_CHARSET_NAME, p.Charset.c_str());
  // An empty host would mean the local socket; the address is TCP only.
  std::string host = p.Host.empty() ? "127.0.0.1" : p.Host;
  if (!mysql_real_connect(m, host.c_str(), p.User.c_str(), p.Password.c_str(),
                          p.Dbname.empty() ? nullptr : p.Dbname.c_str(),
                          static_cast<unsigned>(p.Port), nullptr, 0)) {
    return c.Fail(Stage::Connect);
  }
  *out = std::move(c);
  return e;
}

// Call it straight after the failing call: the next library call on this connection may overwrite
// the error.
OpError MysqlConn::Fail(Stage st) const {
  OpError e;
  e.stage = st;
  e.code = mysql_errno(m_);
  e.err = Error(FormatMysqlError(e.code, mysql_sqlstate(m_), mysql_error(m_)));
  return e;
}

OpError MysqlConn::FailStmt(MYSQL_STMT* s, Stage st) const {
  OpError e;
  e.stage = st;
  e.code = mysql_stmt_errno(s);
  e.err = Error(FormatMysqlError(e.code, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
  return e;
}

OpError MysqlConn::Ping() {
  if (mysql_ping(m_) != 0) return Fail(Stage::Execute);
  return {};
}

// Clearing the outputs first keeps rows of an earlier statement out of this result. A failure in
// the middle of fetching can still leave some rows behind, so callers must check the error first.
OpError MysqlConn::Run(std::string_view sql, const std::vector<Value>& args, Rows* rows,
                       int64_t* affected) {
  if (rows) *rows = Rows{};
  if (affected) *affected = 0;
  if (args.empty()) return RunText(sql, rows, affected);
  return RunPrepared(sql, args, rows, affected);
}

OpError MysqlConn::RunText(std::string_view sql, Rows* rows, int64_t* affected) {
  if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return Fail(Stage::Execute);
  MysqlResult res(mysql_store_result(m_));
  if (!res.get()) {
    // A null result has two meanings: with a field count above zero, a result set was due and
    // could not be read; with zero, the statement returns none, as an INSERT does.
    if (mysql_field_count(m_) != 0) return Fail(Stage::Fetch);
    if (affected) *affected = static_cast<int64_t>(mysql_affected_rows(m_));
    return {};
  }
  if (!rows) return {};
  unsigned n = mysql_num_fields(res.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  for (unsigned i = 0; i < n; ++i) rows->Columns.emplace_back(fields[i].name);
  while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
    // The lengths belong to the current row and are used instead of a terminator search, so values
    // with zero bytes stay whole.
    unsigned long* lens = mysql_fetch_lengths(res.get());
    Row row;
    row.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (r[i])
        row.emplace_back(std::string(r[i], lens[i]));
      else
        row.emplace_back(std::nullopt);
    }
    rows->Data.push_back(std::move(row));
  }
  // mysql_fetch_row returns null both at the end and on an error; only the error number tells them
  // apart.
  if (mysql_errno(m_) != 0) return Fail(Stage::Fetch);
  return {};
}

OpError MysqlConn::RunPrepared(std::string_view sql, const std::vector<Value>& args, Rows* rows,
                               int64_t* affected) {
  MysqlStmt st(mysql_stmt_init(m_));
  // No statement exists yet, so the error is read from the connection.
  if (!st.get()) return Fail(Stage::Prepare);
  if (mysql_stmt_prepare(st.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return FailStmt(st.get(), Stage::Prepare);
  unsigned long want = mysql_stmt_param_count(st.get());
  // The library reads as many binds as the statement has parameters, so fewer arguments would make
  // it read past the array. The code stays 0, which ConnectionBroken does not count as a broken
  // connection.
  if (want != args.size()) {
    OpError e;
    e.stage = Stage::Execute;
    e.err = Error("sql: expected " + std::to_string(want) + " arguments, got " +
                  std::to_string(args.size()));
    return e;
  }
  // Sized once and never grown, so the slot addresses stored in the binds stay valid.
  std::vector<Slot> slots(args.size());
  std::vector<MYSQL_BIND> binds(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindValue(args[i], slots[i], binds[i]);
  if (mysql_stmt_bind_param(st.get(), binds.data()) != 0)
    return FailStmt(st.get(), Stage::Execute);
  if (mysql_stmt_execute(st.get()) != 0) return FailStmt(st.get(), Stage::Execute);

  MysqlResult meta(mysql_stmt_result_metadata(st.get()));
  if (!meta.get()) {
    if (mysql_stmt_errno(st.get()) != 0) return FailStmt(st.get(), Stage::Fetch);
    if (affected) *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
    return {};
  }
  if (mysql_stmt_store_result(st.get()) != 0) return FailStmt(st.get(), Stage::Fetch);
  if (!rows) return {};
  unsigned n = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned i = 0; i < n; ++i) rows->Columns.emplace_back(fields[i].name);
  // Bind empty buffers; each value is then fetched at its real length.
  std::vector<MYSQL_BIND> out(n);
  // Each fetch writes the current row's lengths and null flags into these arrays, so they must
  // outlive the loop.
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n), errs(n);
  for (unsigned i = 0; i < n; ++i) {
    out[i] = MYSQL_BIND{};
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].length = &lens[i];
    out[i].is_null = &nulls[i];
    out[i].error = &errs[i];
  }
  if (n > 0 && mysql_stmt_bind_result(st.get(), out.data()) != 0)
    return FailStmt(st.get(), Stage::Fetch);
  for (;;) {
    int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // The remaining non-zero code, MYSQL_DATA_TRUNCATED, is expected because the bound buffers
    // have no room, and it does not end the loop.
    if (rc == 1) return FailStmt(st.get(), Stage::Fetch);
    Row row;
    row.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) {
        row.emplace_back(std::nullopt);
        continue;
      }
      // For a 5-byte value, lens[i] is 5, so v gets five bytes and the column is read again
      // straight into them. An empty value skips that read and stays an empty string, distinct
      // from NULL.
      std::string v(lens[i], '\0');
      if (lens[i] > 0) {
        MYSQL_BIND b{};
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.data();
        b.buffer_length = lens[i];
        b.length = &got;
        if (mysql_stmt_fetch_column(st.get(), &b, i, 0) != 0)
          return FailStmt(st.get(), Stage::Fetch);
      }
      row.emplace_back(std::move(v));
    }
    rows->Data.push_back(std::move(row));
  }
  return {};
}

}  // namespace db
