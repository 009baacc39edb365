/*
 * Runs prepared statements over one MySQL connection that is opened by the first statement, not by
 * Open. Open parses the address and sets the options on a fresh handle; QueryInt and Exec then
 * both go through EnsureConnected, PrepareAndBind and mysql_stmt_execute, in that order. The
 * handle and the connected flag are the state they share, and a null handle marks a closed or
 * moved-from object. Failures come back as a false or empty result with the text in *err, taken
 * from the connection or from the statement, whichever holds the error.
 */
#include "cmd/payreg/mysql_conn.h"

#include <mysql.h>

#include <charconv>
#include <memory>
#include <utility>
#include <vector>

namespace payreg {

namespace {

// Reads the error kept on the connection handle, for failures where no statement exists yet. The
// form is "Error <number> (<SQLSTATE>): <message>".
std::string ClientError(MYSQL* h) {
  return "Error " + std::to_string(mysql_errno(h)) + " (" + mysql_sqlstate(h) +
         "): " + mysql_error(h);
}

// Statement calls record their errors on the statement, so this must run before the statement is
// closed.
std::string StmtError(MYSQL_STMT* s) {
  return "Error " + std::to_string(mysql_stmt_errno(s)) + " (" + mysql_stmt_sqlstate(s) +
         "): " + mysql_stmt_error(s);
}

// Owns one prepared statement.
class Stmt {
 public:
  explicit Stmt(MYSQL_STMT* s) : s_(s) {}
  ~Stmt() {
    if (s_) mysql_stmt_close(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  MYSQL_STMT* get() const { return s_; }

 private:
  MYSQL_STMT* s_;
};

// Prepares sql and binds params; the bindings point into params, which must
// stay alive until the statement has run.
bool PrepareAndBind(MYSQL* h, const std::string& sql, std::span<const Param> params,
                    std::unique_ptr<Stmt>* out, std::vector<MYSQL_BIND>* binds,
                    std::string* err) {
  MYSQL_STMT* raw = mysql_stmt_init(h);
  if (!raw) {
    *err = ClientError(h);
    return false;
  }
  // Ownership passes to Stmt before the first call that can fail, so every early return below
  // closes the statement.
  auto stmt = std::make_unique<Stmt>(raw);
  if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) {
    *err = StmtError(raw);
    return false;
  }
  // mysql_stmt_bind_param takes no array length and reads one MYSQL_BIND per '?', so a shorter
  // params would make it read past the end of binds.
  if (mysql_stmt_param_count(raw) != params.size()) {
    *err = "statement takes " + std::to_string(mysql_stmt_param_count(raw)) +
           " parameters, " + std::to_string(params.size()) + " given";
    return false;
  }
  // The zeroed fields matter: a null is_null pointer means "not NULL", a null length pointer makes
  // buffer_length count, and is_unsigned 0 keeps integers signed.
  binds->assign(params.size(), MYSQL_BIND{});
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = (*binds)[i];
    if (const auto* s = std::get_if<std::string>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
    } else {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&std::get<int64_t>(params[i]));
    }
  }
  if (!binds->empty() && mysql_stmt_bind_param(raw, binds->data()) != 0) {
    *err = StmtError(raw);
    return false;
  }
  *out = std::move(stmt);
  return true;
}

}  // namespace

bool ParseServerAddress(std::string_view text, ServerAddress* out, std::string* err) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:13306" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6. The size test comes before text[close + 1], which would otherwise
    // read past the end for "[::1]".
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *err = "invalid server address \"" + std::string(text) + "\": want [host]:port";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits the text, so "::1:3306" gives the host "::1", which the colon test
    // below refuses: an IPv6 host needs brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *err = "invalid server address \"" + std::string(text) + "\": missing port";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      *err = "invalid server address \"" + std::string(text) + "\": too many colons";
      return false;
    }
  }
  unsigned value = 0;
  // from_chars stops at the first character that is not a digit, so end must reach the end of the
  // port: "33x" stops at 'x' and is refused. 65536 parses without error and is caught by the range
  // test.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535) {
    *err = "invalid server address \"" + std::string(text) + "\": want host:port";
    return false;
  }
  out->host = std::string(host);
  out->port = value;
  return true;
}

std::optional<MysqlConn> MysqlConn::Open(const ConnectParams& params, std::string* err) {
  ServerAddress addr;
  // Parsed before the handle is allocated, so this return has nothing to free.
  if (!ParseServerAddress(params.server, &addr, err)) return std::nullopt;
  MYSQL* h = mysql_init(nullptr);
  if (!h) {
    *err = "cannot allocate a MySQL client handle";
    return std::nullopt;
  }
  // The address names a TCP endpoint; "localhost" must not turn into the
  // local socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  // Without limits a server that accepts but never answers, at the greeting
  // or at any later step, keeps the tool waiting for ever.
  unsigned connect_timeout = kConnectTimeoutSec;
  unsigned read_timeout = kReadTimeoutSec;
  unsigned write_timeout = kWriteTimeoutSec;
  // Options take effect at connect time, so they are set here, ahead of mysql_real_connect in
  // EnsureConnected. The library copies the values; the locals may go out of scope.
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  return MysqlConn(h, params, std::move(addr));
}

MysqlConn::MysqlConn(st_mysql* handle, ConnectParams params, ServerAddress addr)
    : handle_(handle), params_(std::move(params)), addr_(std::move(addr)) {}

// Leaves other with a null handle, so its destructor does not close the connection that now
// belongs to this object.
MysqlConn::MysqlConn(MysqlConn&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      connected_(std::exchange(other.connected_, false)),
      params_(std::move(other.params_)),
      addr_(std::move(other.addr_)) {}

MysqlConn& MysqlConn::operator=(MysqlConn&& other) noexcept {
  // Without this test a self-move would close the handle and then keep null.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    connected_ = std::exchange(other.connected_, false);
    params_ = std::move(other.params_);
    addr_ = std::move(other.addr_);
  }
  return *this;
}

MysqlConn::~MysqlConn() { Close(); }

// May be called repeatedly. After it, statements fail in EnsureConnected instead of connecting
// again.
void MysqlConn::Close() {
  if (handle_) mysql_close(handle_);
  handle_ = nullptr;
  connected_ = false;
}

bool MysqlConn::EnsureConnected(std::string* err) {
  if (!handle_) {
    *err = "database handle is closed";
    return false;
  }
  if (connected_) return true;
  // The null socket and zero flags ask for nothing beyond the defaults; with no multi-statement
  // flag, one call carries one statement.
  if (!mysql_real_connect(handle_, addr_.host.c_str(), params_.user.c_str(),
                          params_.password.c_str(), params_.database.c_str(), addr_.port,
                          nullptr, 0)) {
    *err = ClientError(handle_);
    return false;
  }
  connected_ = true;
  return true;
}

std::optional<int64_t> MysqlConn::QueryInt(const std::string& sql,
                                           std::span<const Param> params, std::string* err) {
  if (!EnsureConnected(err)) return std::nullopt;
  std::unique_ptr<Stmt> stmt;
  std::vector<MYSQL_BIND> binds;
  if (!PrepareAndBind(handle_, sql, params, &stmt, &binds, err)) return std::nullopt;
  MYSQL_STMT* s = stmt->get();
  if (mysql_stmt_execute(s) != 0) {
    *err = StmtError(s);
    return std::nullopt;
  }
  // One result buffer is bound below, so exactly one column is required. A statement without a
  // result set has 0 columns and ends here too.
  if (mysql_stmt_field_count(s) != 1) {
    *err = "query returned " + std::to_string(mysql_stmt_field_count(s)) + " columns, want 1";
    return std::nullopt;
  }
  long long value = 0;
  my_bool is_null = 0;
  MYSQL_BIND result{};
  result.buffer_type = MYSQL_TYPE_LONGLONG;
  result.buffer = &value;
  result.is_null = &is_null;
  if (mysql_stmt_bind_result(s, &result) != 0) {
    *err = StmtError(s);
    return std::nullopt;
  }
  // Fetches the first row and ignores later ones; closing the statement discards them.
  int rc = mysql_stmt_fetch(s);
  if (rc == MYSQL_NO_DATA) {
    *err = "query returned no rows";
    return std::nullopt;
  }
  if (rc != 0) {
    *err = rc == MYSQL_DATA_TRUNCATED ? std::string("query result truncated") : StmtError(s);
    return std::nullopt;
  }
  // A NULL still fetches with rc 0 and leaves value at 0, so without this test it would pass for a
  // real count of zero.
  if (is_null) {
    *err = "query returned NULL";
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

// Success means the statement ran, not that it changed a row: an UPDATE that matches nothing also
// returns true.
bool MysqlConn::Exec(const std::string& sql, std::span<const Param> params, std::string* err) {
  if (!EnsureConnected(err)) return false;
  std::unique_ptr<Stmt> stmt;
  std::vector<MYSQL_BIND> binds;
  if (!PrepareAndBind(handle_, sql, params, &stmt, &binds, err)) return false;
  if (mysql_stmt_execute(stmt->get()) != 0) {
    *err = StmtError(stmt->get());
    return false;
  }
  return true;
}

}  // namespace payreg
