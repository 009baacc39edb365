// A small thread-safe Redis client over hiredis: a bounded pool of blocking
// connections, each with a connect and a command time limit, so that a Redis
// that is down or stalled makes calls fail within those limits instead of
// holding the caller.
//
// Connections are made on demand (AUTH when a password is set, SELECT when
// the database number is not 0). A connection that fails with an I/O error
// or a time-out is dropped together with every idle one (they most likely
// point at the same dead server); the next call connects afresh, so the
// client recovers by itself once Redis is back. After a failed connect, calls
// fail at once with that error for connect_backoff before the next attempt.
// No command is retried.
//
// Every command is sent in argument-vector form: keys and values are never
// parsed as command text. A RedisBatch sends several commands in one write
// on one connection and reads their replies in order, one round trip for
// all of them. Writes never raise SIGPIPE.
//
// Thread-safety: every member function may be called from any number of
// threads at once. Close() may race with calls: calls that already hold a
// connection finish their command; every later call fails with
// kRedisClosed. The object stays valid after Close() until destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/utility/mutex.h"

struct redisContext;

namespace utility {

// The address of an empty RedisOptions::addr.
inline constexpr std::string_view kRedisDefaultAddr = "127.0.0.1:6379";

struct RedisOptions {
  std::string addr;      // "host:port" (empty host: 127.0.0.1); empty means kRedisDefaultAddr
  std::string password;  // AUTH with it when non-empty
  int64_t db = 0;        // SELECT it when not 0
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds command_timeout{1000};
  std::chrono::milliseconds connect_backoff{1000};
  // Connections open at most at once; a call beyond that waits up to
  // connect_timeout + command_timeout for one to come free. 0 counts as 1.
  size_t pool_size = 16;
};

// Error text of a GET or LPOP that finds no value.
inline constexpr std::string_view kRedisNil = "redis: nil";
// Error text of every call after Close().
inline constexpr std::string_view kRedisClosed = "redis: client is closed";

// Outcome of one command: ok with a value, or the error text (never empty).
template <typename T>
struct RedisResult {
  bool ok = false;
  T value{};
  std::string error;

  [[nodiscard]] bool nil() const { return !ok && error == kRedisNil; }
};

using RedisStatus = RedisResult<std::monostate>;

// Commands to be sent together by RedisClient::Run. Each is, byte for
// byte, what the call of the same name on RedisClient sends. Not
// thread-safe; reusable after Clear.
class RedisBatch {
 public:
  // SET key value EX seconds (seconds must be positive).
  void Set(std::string_view key, std::string_view value, std::chrono::seconds ex);
  // RPUSH key value; its result's value is the list's length afterwards.
  void RPush(std::string_view key, std::string_view value);
  // EXPIRE key seconds; its result's value is 1, or 0 when the key does not
  // exist.
  void Expire(std::string_view key, std::chrono::seconds ttl);

  size_t size() const { return kinds_.size(); }
  bool empty() const { return kinds_.empty(); }
  void Clear();

 private:
  friend class RedisClient;
  enum class Kind : uint8_t { kStatus, kInteger, kFlag };
  void Add(std::initializer_list<std::string_view> args, Kind kind);

  std::string wire_;         // the commands as sent
  std::vector<Kind> kinds_;  // what each reply must be
};

// Owns one redisContext*; move-only.
class RedisConn {
 public:
  RedisConn() = default;
  explicit RedisConn(redisContext* c) : c_(c) {}
  ~RedisConn();
  RedisConn(RedisConn&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  RedisConn& operator=(RedisConn&& o) noexcept;
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  [[nodiscard]] redisContext* get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  redisContext* c_ = nullptr;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // GET key. A missing key is a failure with error kRedisNil.
  [[nodiscard]] RedisResult<std::string> Get(std::string_view key);
  // SET key value, with no expiry.
  [[nodiscard]] RedisStatus Set(std::string_view key, std::string_view value);
  // SET key value EX seconds (seconds must be positive).
  [[nodiscard]] RedisStatus Set(std::string_view key, std::string_view value,
                                std::chrono::seconds ex);
  // RPUSH key value; the value is the list's length afterwards.
  [[nodiscard]] RedisResult<int64_t> RPush(std::string_view key, std::string_view value);
  // EXPIRE key seconds; the value is false when the key does not exist.
  [[nodiscard]] RedisResult<bool> Expire(std::string_view key, std::chrono::seconds ttl);
  // LPOP key. An empty or missing list is a failure with error kRedisNil.
  [[nodiscard]] RedisResult<std::string> LPop(std::string_view key);
  // LRANGE key start stop (inclusive, negative counts from the tail).
  [[nodiscard]] RedisResult<std::vector<std::string>> LRange(std::string_view key, int64_t start,
                                                             int64_t stop);

  // Sends every command of batch in one write on one connection and reads
  // the replies in order: out[i] is the outcome of command i (value 0 for
  // SET). When the connection fails midway, the commands whose replies did
  // not come fail with that error (they may or may not have been carried
  // out, as for a single command); an error reply fails only its command.
  void Run(const RedisBatch& batch, std::vector<RedisResult<int64_t>>& out);

  // Drops every connection; from now on every call fails with kRedisClosed.
  // Idempotent.
  void Close();

  // Connections currently open (idle and in use). For tests and monitoring.
  [[nodiscard]] size_t OpenConnections() const;

 private:
  struct Reply;
  // Runs one command. On success *reply holds the reply, which is never an
  // error reply; otherwise returns false with *err set.
  [[nodiscard]] bool Exec(std::initializer_list<std::string_view> args, Reply& reply,
                          std::string& err);
  // Writes all of wire; false with *err (the connection is then broken).
  [[nodiscard]] static bool Write(RedisConn& conn, std::string_view wire, std::string& err);
  // Reads the next reply, which may be an error reply; false with *err when
  // the connection failed.
  [[nodiscard]] static bool ReadReply(RedisConn& conn, Reply& reply, std::string& err);
  [[nodiscard]] bool Acquire(RedisConn& conn, std::string& err);
  void Release(RedisConn conn, bool broken);
  [[nodiscard]] bool Connect(RedisConn& conn, std::string& err) const;

  const RedisOptions opts_;
  std::string host_;
  int port_ = 0;
  std::string addr_error_;  // set when opts_.addr cannot be used

  mutable Mutex mu_;
  CondVar freed_;                          // a connection came back or a slot opened
  std::vector<RedisConn> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;              // idle + in use
  bool closed_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point retry_after_ GUARDED_BY(mu_);  // epoch: none yet
  std::string connect_error_ GUARDED_BY(mu_);
};

}  // namespace utility
