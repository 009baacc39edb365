/*
 * Runs SQL statements on pooled MySQL connections and turns a connection text into the parameters
 * those connections use. Ping, QueryOp and ExecOp hand a small function to WithConn, which takes
 * an idle connection or opens one, runs the function, and then keeps or closes the connection by
 * the kind of error; the remaining statement methods are built on these. The idle list and the
 * closed flag are shared between threads and guarded by one mutex, which is not held while a
 * connection is opened or a statement runs. OpenPoolDb parses the text first and creates a handle
 * only when that succeeds.
 */
#include "internal/db/pool_db.h"

#include <errmsg.h>

#include <cerrno>
#include <cstdlib>

namespace db {

PoolDb::~PoolDb() = default;

bool PoolDb::closed() const {
  utility::MutexLock lk(&mu_);
  return closed_;
}

// The count is a snapshot: other threads may take or return connections as soon as the lock is
// gone.
size_t PoolDb::IdleCount() const {
  utility::MutexLock lk(&mu_);
  return idle_.size();
}

// Takes over a healthy connection after use. With eight already idle, a ninth is closed instead of
// stored, and so is one that comes back after ClosePoolDb, which would otherwise refill a list
// that was emptied for good.
void PoolDb::Release(MysqlConn c) {
  utility::MutexLock lk(&mu_);
  if (closed_ || idle_.size() >= kMaxIdle) {
    lk.Unlock();
    return;  // c closes here, outside the lock (it may talk to the server)
  }
  idle_.push_back(std::move(c));
}

void PoolDb::DropIdle() {
  // Declared outside the locked block so that the connections are destroyed after the mutex is
  // released, and other threads need not wait while they close.
  std::vector<MysqlConn> old;
  {
    utility::MutexLock lk(&mu_);
    old.swap(idle_);
  }
}

Error PoolDb::ClosePoolDb() {
  std::vector<MysqlConn> old;
  {
    utility::MutexLock lk(&mu_);
    // The flag is set under the same lock that empties the list. Release therefore either stores
    // its connection before the swap, which takes it, or sees the flag and closes it. A second
    // call swaps an empty list.
    closed_ = true;
    old.swap(idle_);
  }
  return {};
}

// Runs fn on one connection. A connection whose session was refused for
// want of a privilege is closed, with the idle ones (mysql_handle.h,
// AccessDenied). When a reused idle connection turns out to be
// broken (the server restarted, the network dropped it), the other idle
// connections are dropped too, since they most likely share its fate, and
// fn runs once more on a fresh connection if it cannot have taken effect:
// always for idempotent work, else only when it failed before the
// statement reached the server.
template <typename Fn>
OpError PoolDb::WithConn(bool idempotent, Fn&& fn) {
  // Makes at most two passes: the second ends in a return whatever its outcome. The closed flag is
  // read again on the second pass, so a close in between ends the retry with kErrClosed.
  for (int attempt = 0;; ++attempt) {
    MysqlConn c;
    bool reused = false;
    {
      utility::MutexLock lk(&mu_);
      if (closed_) {
        OpError e;
        e.err = Error(kErrClosed);
        e.stage = Stage::Connect;
        return e;
      }
      if (!idle_.empty()) {
        // The newest connection is taken first. Moving it out of the list is what gives this
        // thread sole use of it while fn runs without the lock.
        c = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
      }
    }
    if (!reused) {
      OpError e = MysqlConn::Connect(params_, &c);
      if (e) return e;
    }
    OpError e = fn(c);
    // Must come before Release, which moves c away.
    if (e) e.session = c.session();
    if (e && MysqlConn::AccessDenied(e.code)) {
      // The idle sessions began before this refusal too: every one would
      // miss a grant given back, so the next operation starts a new one.
      c.reset();
      DropIdle();
      return e;
    }
    // An error that leaves the connection usable, such as a duplicate key, still returns it to the
    // pool.
    if (!e || !MysqlConn::ConnectionBroken(e.code)) {
      Release(std::move(c));
      return e;
    }
    c.reset();
    // A failure on a fresh connection says nothing about stale idle ones, so it is reported
    // without a retry and the idle list is left alone.
    if (!reused) return e;
    DropIdle();
    bool not_sent = e.stage == Stage::Prepare || e.code == CR_SERVER_GONE_ERROR;
    // An UPDATE that loses its connection during Execute with another code than
    // CR_SERVER_GONE_ERROR may already have been applied, so it is returned to the caller rather
    // than run twice.
    if (attempt > 0 || !(idempotent || not_sent)) return e;
  }
}

Error PoolDb::Ping() {
  return WithConn(true, [](MysqlConn& c) { return c.Ping(); }).err;
}

Error PoolDb::Query(std::string_view sql, const std::vector<Value>& args, Rows* out) {
  return QueryOp(sql, args, out).err;
}

OpError PoolDb::QueryOp(std::string_view sql, const std::vector<Value>& args, Rows* out) {
  // Passed as not idempotent because the text may be a write: CreateTable sends its CREATE TABLE
  // through QueryPoolDb and so through here.
  return WithConn(false, [&](MysqlConn& c) { return c.Run(sql, args, out, nullptr); });
}

OpError PoolDb::ExecOp(std::string_view sql, const std::vector<Value>& args, int64_t* affected) {
  return WithConn(false, [&](MysqlConn& c) { return c.Run(sql, args, nullptr, affected); });
}

Error PoolDb::Exec(std::string_view sql, const std::vector<Value>& args, int64_t* affected,
                   Stage* failed_at) {
  OpError e = ExecOp(sql, args, affected);
  // Written on failure only; after a success the caller's variable keeps its old value.
  if (e && failed_at) *failed_at = e.stage;
  return e.err;
}

Error PoolDb::QueryRow(std::string_view sql, const std::vector<Value>& args, Row* out) {
  Rows rows;
  Error err = Query(sql, args, &rows);
  if (err) return err;
  if (rows.Data.empty()) return Error(kErrNoRows);
  *out = std::move(rows.Data.front());
  return {};
}

std::pair<Rows, Error> PoolDb::QueryPoolDb(std::string_view query,
                                           const std::vector<Value>& args) {
  Rows rows;
  Error err = Query(query, args, &rows);
  if (err) {
    if (Logg) Logg->Error("[db]", {{"query db err", err.text()}});
    // A new empty result is returned so that rows gathered before the failure cannot be taken for
    // a full answer.
    return {Rows{}, err};
  }
  return {std::move(rows), Error()};
}

std::pair<int64_t, Error> PoolDb::UpdatePoolDb(std::string_view sql,
                                               const std::vector<Value>& args) {
  int64_t n = 0;
  Error err = Exec(sql, args, &n);
  if (err) return {0, err};
  return {n, Error()};
}

// Cuts at the last '/', then at the last '@' before it, then at the first ':' of the credentials.
// A password may thus hold all three characters: "pool:p@ss:w/rd@tcp(h:1)/d" gives user "pool" and
// password "p@ss:w/rd", while a user name cannot contain ':'. *out is assigned at the very end, so
// a failed parse leaves it unchanged.
Error ParseConnText(std::string_view conn, ConnParams* out) {
  ConnParams p;
  size_t slash = conn.rfind('/');
  if (slash == std::string_view::npos)
    return Error("invalid DSN: missing the slash separating the database name");
  std::string_view left = conn.substr(0, slash);
  std::string_view right = conn.substr(slash + 1);

  std::string_view netaddr = left;
  size_t at = left.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = left.substr(0, at);
    size_t colon = cred.find(':');
    p.User = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) p.Password = std::string(cred.substr(colon + 1));
    netaddr = left.substr(at + 1);
  }

  std::string_view addr;
  if (!netaddr.empty()) {
    size_t paren = netaddr.find('(');
    std::string_view proto = netaddr;
    if (paren != std::string_view::npos) {
      if (netaddr.back() != ')') return Error("invalid DSN: did you forget to escape a param value?");
      proto = netaddr.substr(0, paren);
      // For "tcp(h:1)" the size is 8 and paren is 3, which leaves 3 characters, "h:1". The check
      // for a closing ')' guarantees that the subtraction cannot wrap.
      addr = netaddr.substr(paren + 1, netaddr.size() - paren - 2);
    }
    if (proto != "tcp")
      return Error("invalid DSN: network protocol \"" + std::string(proto) + "\" is not supported");
  }
  if (addr.empty()) addr = "127.0.0.1:3306";
  std::string_view host = addr, port = "3306";
  if (addr.front() == '[') {  // [v6-address]:port
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Error("invalid DSN: missing ']' in address");
    // In "[::1]:3306" the bracket closes at index 4, so the host is the 3 characters "::1" and the
    // port starts at index 6. Without brackets the last ':' would be read as the port separator.
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return Error("invalid DSN: invalid address");
      port = addr.substr(close + 2);
    }
  } else if (size_t pc = addr.rfind(':'); pc != std::string_view::npos) {
    host = addr.substr(0, pc);
    port = addr.substr(pc + 1);
  }
  p.Host = std::string(host);
  {
    std::string ps(port);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(ps.c_str(), &end, 10);
    // The empty test is needed for "h:", where strtol stops at the terminator just as after a good
    // number. errno is cleared beforehand because strtol sets it on overflow but does not reset
    // it. The bounds keep the cast to int exact.
    if (ps.empty() || *end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L)
      return Error("invalid DSN: invalid port \"" + ps + "\"");
    p.Port = static_cast<int>(v);
  }

  size_t q = right.find('?');
  p.Dbname = std::string(right.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = right.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      // Tolerates doubled separators, as in "charset=utf8&&charset=utf8"; when a key is repeated,
      // the last value stands.
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos)
        return Error("invalid DSN: invalid parameter \"" + std::string(kv) + "\"");
      std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "charset")
        p.Charset = std::string(v);
      else
        return Error("invalid DSN: unsupported parameter \"" + std::string(k) + "\"");
    }
  }
  *out = std::move(p);
  return {};
}

std::pair<std::shared_ptr<PoolDb>, Error> OpenPoolDb(std::string_view driver,
                                                     std::string_view conn) {
  if (driver != "mysql")
    return {nullptr, Error("sql: unknown driver \"" + std::string(driver) + "\"")};
  ConnParams p;
  Error err = ParseConnText(conn, &p);
  if (err) return {nullptr, err};
  return {std::make_shared<PoolDb>(std::move(p)), Error()};
}

}  // namespace db
