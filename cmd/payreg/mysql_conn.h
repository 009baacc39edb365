// A small MySQL client over MariaDB Connector/C: one connection, statements
// prepared with '?' parameters, one-number queries and plain executions.
//
// Opening a MysqlConn checks the settings and allocates the client handle
// but does not connect; the first statement connects, so an unreachable
// server, bad credentials or a missing database show as that statement's
// error.
//
// Not thread-safe: one MysqlConn is used by one thread. Move-only; the
// connection is closed by the destructor or Close().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct st_mysql;

namespace payreg {

struct ServerAddress {
  std::string host;
  unsigned port = 0;
};

// Splits "host:port" (an IPv6 host in brackets: "[::1]:3306"). Returns false
// with *err set when the text is not of that form or the port is not 1-65535.
[[nodiscard]] bool ParseServerAddress(std::string_view text, ServerAddress* out, std::string* err);

struct ConnectParams {
  std::string server;  // "host:port"
  std::string user;
  std::string password;
  std::string database;
};

// Time limits of the connection, in seconds: the TCP connect, and each
// read or write on it (the server's greeting included).
inline constexpr unsigned kConnectTimeoutSec = 10;
inline constexpr unsigned kReadTimeoutSec = 30;
inline constexpr unsigned kWriteTimeoutSec = 30;

// One statement parameter: a text or an integer.
using Param = std::variant<std::string, int64_t>;

class MysqlConn {
 public:
  // Returns nullopt with *err set when the parameters cannot be used at all
  // (malformed server address) or the client handle cannot be allocated.
  [[nodiscard]] static std::optional<MysqlConn> Open(const ConnectParams& params, std::string* err);

  MysqlConn(MysqlConn&& other) noexcept;
  MysqlConn& operator=(MysqlConn&& other) noexcept;
  MysqlConn(const MysqlConn&) = delete;
  MysqlConn& operator=(const MysqlConn&) = delete;
  ~MysqlConn();

  // Runs a query of one integer column (such as COUNT(*)) and returns the
  // value of its first row. Returns nullopt with *err set on any failure, a
  // missing row or a NULL value included.
  [[nodiscard]] std::optional<int64_t> QueryInt(const std::string& sql,
                                                std::span<const Param> params, std::string* err);

  // Runs a statement that returns no rows. Returns false with *err set on
  // failure.
  [[nodiscard]] bool Exec(const std::string& sql, std::span<const Param> params, std::string* err);

  void Close();

 private:
  MysqlConn(st_mysql* handle, ConnectParams params, ServerAddress addr);
  [[nodiscard]] bool EnsureConnected(std::string* err);

  st_mysql* handle_ = nullptr;  // owned
  bool connected_ = false;
  ConnectParams params_;
  ServerAddress addr_;
};

}  // namespace payreg
