/*
 * Speaks the Redis protocol over blocking sockets and shares a bounded pool of connections between
 * threads. hiredis opens the connections and parses the replies, while the commands are encoded,
 * sent and received here. A single command goes through Exec: Acquire a connection, write, read
 * one reply, Release. RedisBatch gathers several commands in one buffer, which Run sends whole
 * before it reads the replies in order. mu_ guards the idle list, the open count and the closed
 * and backoff state, and is not held during network I/O.
 */
#include "internal/utility/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>

#include "internal/utility/host_port.h"

namespace utility {

namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Splits into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// Appends one command in the protocol's argument-vector form.
void AppendCommand(std::string& wire, std::initializer_list<std::string_view> args) {
  char num[24];
  auto put_len = [&](char lead, size_t n) {
    auto r = std::to_chars(num, num + sizeof num, n);
    wire.push_back(lead);
    wire.append(num, r.ptr);
    wire.append("\r\n");
  };
  // The count comes first, then each argument behind its byte length, so values may hold any
  // bytes. GET with key ab becomes *2, $3, GET, $2, ab, each followed by CR LF.
  put_len('*', args.size());
  for (std::string_view a : args) {
    put_len('$', a.size());
    wire.append(a).append("\r\n");
  }
}

// The text of the last I/O error, as the library's own I/O reports it.
std::string IoError() { return std::string("redis: ") + std::strerror(errno); }

std::string ContextError(const redisContext* c) {
  std::string e = "redis: ";
  e += c->errstr[0] ? c->errstr : "connection error";
  return e;
}

std::string ReplyError(const redisReply* r) {
  if (r->str && r->len > 0) return std::string(r->str, r->len);
  return "redis: error reply";
}

const char* kUnexpected = "redis: unexpected reply type";

}  // namespace

RedisConn::~RedisConn() {
  if (c_) redisFree(c_);
}

RedisConn& RedisConn::operator=(RedisConn&& o) noexcept {
  // Without this test a self-move would free the connection and then keep nothing.
  if (this != &o) {
    if (c_) redisFree(c_);
    c_ = o.c_;
    o.c_ = nullptr;
  }
  return *this;
}

struct RedisClient::Reply {
  std::unique_ptr<redisReply, ReplyDeleter> r;
};

// Opens no connection. A bad address is stored in addr_error_, and Acquire reports it on each
// call.
RedisClient::RedisClient(RedisOptions opts) : opts_(std::move(opts)) {
  const std::string addr = opts_.addr.empty() ? std::string(kRedisDefaultAddr) : opts_.addr;
  std::string port;
  if (!SplitHostPort(addr, host_, port) || port.empty()) {
    addr_error_ = "redis: invalid address \"" + addr + "\"";
    return;
  }
  // An empty host is the local host, as in the default address.
  if (host_.empty()) host_ = "127.0.0.1";
  const char* end = port.data() + port.size();
  auto r = std::from_chars(port.data(), end, port_);
  // The whole text must be a number: "6379x" stops before end and is refused, as are 0 and 70000.
  if (r.ec != std::errc() || r.ptr != end || port_ <= 0 || port_ > 65535)
    addr_error_ = "redis: invalid address \"" + addr + "\"";
}

RedisClient::~RedisClient() { Close(); }

// Only idle connections are dropped here. Those in use stay counted in open_ until their Release,
// which sees closed_ and does not pool them. Waiters in Acquire wake and return the closed error.
void RedisClient::Close() {
  std::vector<RedisConn> drop;
  {
    MutexLock lk(&mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= drop.size();
  }
  freed_.SignalAll();
}

size_t RedisClient::OpenConnections() const {
  MutexLock lk(&mu_);
  return open_;
}

// Called without mu_, since it can block. conn is set only after every step has succeeded; on
// failure the local c frees the half-prepared connection.
bool RedisClient::Connect(RedisConn& conn, std::string& err) const {
  RedisConn c(redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(opts_.connect_timeout)));
  if (!c) {
    err = "redis: cannot allocate a connection";
    return false;
  }
  // A failed connect still yields a context, with err set; null means that none could be
  // allocated.
  if (c.get()->err) {
    err = "redis: connect " + JoinHostPort(host_, port_) + ": " + c.get()->errstr;
    return false;
  }
  // Sets both the send and the receive limit of the socket, on which Write and ReadReply rely to
  // end their waits.
  if (redisSetTimeout(c.get(), ToTimeval(opts_.command_timeout)) != REDIS_OK) {
    err = ContextError(c.get());
    return false;
  }
  redisEnableKeepAlive(c.get());

  auto setup = [&](std::initializer_list<std::string_view> args) {
    std::string wire;
    AppendCommand(wire, args);
    Reply r;
    if (!Write(c, wire, err) || !ReadReply(c, r, err)) return false;
    if (r.r->type == REDIS_REPLY_ERROR) {
      err = ReplyError(r.r.get());
      return false;
    }
    return true;
  };
  const std::string db = std::to_string(opts_.db);
  // AUTH goes first, as a server that wants a password refuses SELECT before it. A new connection
  // starts in database 0, so that one needs no SELECT.
  if (!opts_.password.empty() && !setup({"AUTH", opts_.password})) return false;
  if (opts_.db != 0 && !setup({"SELECT", db})) return false;
  conn = std::move(c);
  return true;
}

// Takes an idle connection, else opens one if the pool has room, else waits on freed_. After true,
// the connection counts in open_ and must go back through Release exactly once.
bool RedisClient::Acquire(RedisConn& conn, std::string& err) {
  if (!addr_error_.empty()) {
    MutexLock lk(&mu_);
    err = closed_ ? std::string(kRedisClosed) : addr_error_;
    return false;
  }
  // Fixed once before the loop, so repeated wake-ups do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + opts_.connect_timeout + opts_.command_timeout;
  MutexLock lk(&mu_);
  for (;;) {
    if (closed_) {
      err = kRedisClosed;
      return false;
    }
    if (!idle_.empty()) {
      // The connection returned last is reused first.
      conn = std::move(idle_.back());
      idle_.pop_back();
      return true;
    }
    // A pool size of 0 counts as 1; otherwise nothing could ever be opened.
    if (open_ < std::max<size_t>(opts_.pool_size, 1)) {
      // Soon after a failed connect, callers get the stored error at once instead of each waiting
      // for a connect of their own.
      if (std::chrono::steady_clock::now() < retry_after_) {
        err = connect_error_;
        return false;
      }
      // The slot is reserved before the lock is dropped, so that other threads cannot exceed the
      // pool size while Connect runs.
      ++open_;
      lk.Unlock();
      if (Connect(conn, err)) return true;
      lk.Lock();
      --open_;
      retry_after_ = std::chrono::steady_clock::now() + opts_.connect_backoff;
      connect_error_ = err;
      lk.Unlock();
      // Wakes all waiters, since the backoff just set lets them fail now rather than sit out their
      // deadlines.
      freed_.SignalAll();
      return false;
    }
    // A timeout counts only if there is still nothing to take: a connection or slot freed at the
    // last moment is used on the next pass.
    if (!freed_.WaitUntil(&mu_, deadline) && idle_.empty() &&
        open_ >= std::max<size_t>(opts_.pool_size, 1)) {
      err = "redis: connection pool timeout";
      return false;
    }
  }
}

void RedisClient::Release(RedisConn conn, bool broken) {
  std::vector<RedisConn> drop;
  {
    MutexLock lk(&mu_);
    if (broken) {
      // The others were most likely made to the same server: drop them too.
      drop.swap(idle_);
      // The extra 1 is conn itself: with three idle connections dropped, open_ falls by 4.
      open_ -= drop.size() + 1;
    } else if (closed_) {
      --open_;
    } else {
      // A pooled connection stays counted in open_, which covers idle and borrowed ones alike.
      idle_.push_back(std::move(conn));
    }
  }
  // One connection back is for one waiter: waking them all would only have
  // the rest fight over the lock and sleep again. Dropped connections open
  // several slots.
  if (broken) {
    freed_.SignalAll();
  } else {
    freed_.Signal();
  }
  // conn (unless pooled) and drop are freed here, outside the lock.
}

bool RedisClient::Write(RedisConn& conn, std::string_view wire, std::string& err) {
  const int fd = conn.get()->fd;
  while (!wire.empty()) {
    // The socket's send time limit (SO_SNDTIMEO) bounds the wait.
    ssize_t n = ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A send that ran out of time ends here too. Part of the command may already be out, so
      // callers must release the connection as broken.
      err = IoError();
      return false;
    }
    wire.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks the parser before the socket, because one recv can bring several replies. Bytes beyond the
// first reply stay in the reader for the next call, which Run needs. An error reply from the
// server also returns true; callers check its type.
bool RedisClient::ReadReply(RedisConn& conn, Reply& reply, std::string& err) {
  redisContext* c = conn.get();
  // Small: this runs on the miners' connection threads, whose stack pages
  // stay resident once touched; replies are short, a long one takes more
  // reads.
  char buf[1024];
  for (;;) {
    void* r = nullptr;
    if (redisReaderGetReply(c->reader, &r) != REDIS_OK) {
      err = std::string("redis: ") + c->reader->errstr;
      return false;
    }
    // Null without an error means that the reply is still incomplete, so more bytes are read.
    if (r != nullptr) {
      reply.r.reset(static_cast<redisReply*>(r));
      return true;
    }
    // The socket's receive time limit (SO_RCVTIMEO) bounds the wait.
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = IoError();
      return false;
    }
    if (n == 0) {
      err = "redis: Server closed the connection";
      return false;
    }
    if (redisReaderFeed(c->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
      err = std::string("redis: ") + c->reader->errstr;
      return false;
    }
  }
}

bool RedisClient::Exec(std::initializer_list<std::string_view> args, Reply& reply,
                       std::string& err) {
  RedisConn conn;
  if (!Acquire(conn, err)) return false;
  std::string wire;
  AppendCommand(wire, args);
  // After an I/O failure a late reply could be taken for the answer to the next command, so the
  // connection is not reused.
  if (!Write(conn, wire, err) || !ReadReply(conn, reply, err)) {
    Release(std::move(conn), true);
    return false;
  }
  // An error reply was read completely and leaves the connection in step, so it is pooled before
  // the type is checked.
  Release(std::move(conn), false);
  if (reply.r->type == REDIS_REPLY_ERROR) {
    err = ReplyError(reply.r.get());
    return false;
  }
  return true;
}

namespace {
// A bulk-string reply: its text, or the nil error for a missing value.
void ReadStringReply(const redisReply* r, RedisResult<std::string>& out) {
  // Nil stands for a missing key, or for a pop from a missing list; ok stays false and kRedisNil
  // tells it from a failure.
  if (r->type == REDIS_REPLY_NIL) {
    out.error = kRedisNil;
  } else if (r->type == REDIS_REPLY_STRING) {
    // The explicit length keeps zero bytes inside the value.
    out.value.assign(r->str, r->len);
    out.ok = true;
  } else {
    out.error = kUnexpected;
  }
}
}  // namespace

RedisResult<std::string> RedisClient::Get(std::string_view key) {
  RedisResult<std::string> out;
  Reply rep;
  if (Exec({"GET", key}, rep, out.error)) ReadStringReply(rep.r.get(), out);
  return out;
}

namespace {
RedisStatus StatusOf(const redisReply* r) {
  RedisStatus out;
  if (r->type == REDIS_REPLY_STATUS)
    out.ok = true;
  else
    out.error = kUnexpected;
  return out;
}
}  // namespace

RedisStatus RedisClient::Set(std::string_view key, std::string_view value) {
  Reply rep;
  RedisStatus out;
  if (!Exec({"SET", key, value}, rep, out.error)) return out;
  return StatusOf(rep.r.get());
}

RedisStatus RedisClient::Set(std::string_view key, std::string_view value,
                             std::chrono::seconds ex) {
  Reply rep;
  RedisStatus out;
  std::string secs = std::to_string(ex.count());
  if (!Exec({"SET", key, value, "EX", secs}, rep, out.error)) return out;
  return StatusOf(rep.r.get());
}

RedisResult<int64_t> RedisClient::RPush(std::string_view key, std::string_view value) {
  RedisResult<int64_t> out;
  Reply rep;
  if (!Exec({"RPUSH", key, value}, rep, out.error)) return out;
  if (rep.r->type != REDIS_REPLY_INTEGER) {
    out.error = kUnexpected;
    return out;
  }
  // The length of the list after the push.
  out.value = rep.r->integer;
  out.ok = true;
  return out;
}

RedisResult<bool> RedisClient::Expire(std::string_view key, std::chrono::seconds ttl) {
  RedisResult<bool> out;
  Reply rep;
  std::string secs = std::to_string(ttl.count());
  if (!Exec({"EXPIRE", key, secs}, rep, out.error)) return out;
  if (rep.r->type != REDIS_REPLY_INTEGER) {
    out.error = kUnexpected;
    return out;
  }
  // False with ok set means that the server set no expiry, as for a missing key; that is not an
  // error.
  out.value = rep.r->integer == 1;
  out.ok = true;
  return out;
}

RedisResult<std::string> RedisClient::LPop(std::string_view key) {
  RedisResult<std::string> out;
  Reply rep;
  if (Exec({"LPOP", key}, rep, out.error)) ReadStringReply(rep.r.get(), out);
  return out;
}

RedisResult<std::vector<std::string>> RedisClient::LRange(std::string_view key, int64_t start,
                                                         int64_t stop) {
  RedisResult<std::vector<std::string>> out;
  Reply rep;
  std::string a = std::to_string(start), b = std::to_string(stop);
  if (!Exec({"LRANGE", key, a, b}, rep, out.error)) return out;
  if (rep.r->type != REDIS_REPLY_ARRAY) {
    out.error = kUnexpected;
    return out;
  }
  out.value.reserve(rep.r->elements);
  for (size_t i = 0; i < rep.r->elements; ++i) {
    const redisReply* e = rep.r->element[i];
    if (e->type != REDIS_REPLY_STRING) {
      // One element of the wrong type empties the result, so callers never see part of a list.
      out.value.clear();
      out.error = kUnexpected;
      return out;
    }
    out.value.emplace_back(e->str, e->len);
  }
  out.ok = true;
  return out;
}

// Both members grow together: kinds_[i] tells Run how to read the reply to the i-th command.
void RedisBatch::Add(std::initializer_list<std::string_view> args, Kind kind) {
  AppendCommand(wire_, args);
  kinds_.push_back(kind);
}

void RedisBatch::Set(std::string_view key, std::string_view value, std::chrono::seconds ex) {
  char secs[24];
  auto r = std::to_chars(secs, secs + sizeof secs, ex.count());
  // The view into secs need only last until Add has copied it into wire_.
  Add({"SET", key, value, "EX", std::string_view(secs, static_cast<size_t>(r.ptr - secs))},
      Kind::kStatus);
}

void RedisBatch::RPush(std::string_view key, std::string_view value) {
  Add({"RPUSH", key, value}, Kind::kInteger);
}

void RedisBatch::Expire(std::string_view key, std::chrono::seconds ttl) {
  char secs[24];
  auto r = std::to_chars(secs, secs + sizeof secs, ttl.count());
  Add({"EXPIRE", key, std::string_view(secs, static_cast<size_t>(r.ptr - secs))}, Kind::kFlag);
}

void RedisBatch::Clear() {
  wire_.clear();
  kinds_.clear();
}

// Gives one result per command, in the order they were added; one write and one connection serve
// them all.
void RedisClient::Run(const RedisBatch& batch, std::vector<RedisResult<int64_t>>& out) {
  out.assign(batch.size(), {});
  if (batch.empty()) return;
  // Keeps the results before i. With five commands and the third reply lost, entries 0 and 1 stand
  // and 2 to 4 get the error, though the server may have run those commands.
  auto fail_from = [&](size_t i, const std::string& err) {
    for (; i < out.size(); ++i) out[i].error = err;
  };
  std::string err;
  RedisConn conn;
  if (!Acquire(conn, err)) return fail_from(0, err);
  if (!Write(conn, batch.wire_, err)) {
    Release(std::move(conn), true);
    return fail_from(0, err);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    Reply rep;
    if (!ReadReply(conn, rep, err)) {
      Release(std::move(conn), true);
      return fail_from(i, err);
    }
    const redisReply* r = rep.r.get();
    RedisResult<int64_t>& o = out[i];
    // Fails this command alone. The loop goes on, as every reply must be read before the
    // connection can be pooled.
    if (r->type == REDIS_REPLY_ERROR) {
      o.error = ReplyError(r);
    } else if (batch.kinds_[i] == RedisBatch::Kind::kStatus) {
      o.ok = r->type == REDIS_REPLY_STATUS;
    } else if (r->type == REDIS_REPLY_INTEGER) {
      o.ok = true;
      // A flag becomes 1 or 0, while other integers, such as a list length, pass unchanged.
      o.value = batch.kinds_[i] == RedisBatch::Kind::kFlag ? (r->integer == 1) : r->integer;
    }
    // Catches a reply whose type does not fit its command.
    if (!o.ok && o.error.empty()) o.error = kUnexpected;
  }
  Release(std::move(conn), false);
}

}  // namespace utility
