#include "internal/server/coin/difflog.h"

#include <sqlite3.h>

#include <ctime>
#include <utility>
#include <vector>

#include "internal/utility/mutex.h"
#include "internal/utility/proclog.h"

namespace coin {

namespace {

constexpr char kPath[] = "./diffs.db";

constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS diffs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts TEXT NOT NULL, "
    "user TEXT NOT NULL, "
    "miner TEXT NOT NULL, "
    "minerid TEXT NOT NULL, "
    "diff REAL NOT NULL, "
    "next REAL NOT NULL, "
    "kp REAL NOT NULL, "
    "interval REAL NOT NULL, "
    "mhs REAL NOT NULL, "
    "mhs_est REAL NOT NULL)";

constexpr char kInsert[] =
    "INSERT INTO diffs (ts, user, miner, minerid, diff, next, kp, interval, mhs, mhs_est) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Owns one sqlite3 connection.
class SqliteDb {
 public:
  SqliteDb() = default;
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  ~SqliteDb() { reset(); }
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept {
    if (this != &o) {
      reset();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  void reset() {
    // close_v2 defers the close while a statement is still unfinalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement.
class SqliteStmt {
 public:
  SqliteStmt() = default;
  explicit SqliteStmt(sqlite3_stmt* st) : st_(st) {}
  ~SqliteStmt() { reset(); }
  SqliteStmt(SqliteStmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  void reset() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
  }
  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

enum class State { kAbsent, kOpen, kClosed };

// The process-wide handle. A handle in state kOpen may lack its connection
// (the file could not be opened) or its statement; each insert then tries
// again and reports what failed.
class DiffLog {
 public:
  // Returns the process line to write, "" when all went well.
  std::string Init() {
    utility::MutexLock lock(&mu_);
    insert_.reset();
    db_.reset();
    state_ = State::kOpen;
    std::string err;
    bool no_handle = false;
    if (!Connect(&err, &no_handle)) {
      if (no_handle) {
        state_ = State::kAbsent;
        return "Error opening database: " + err;
      }
      // A file that cannot be opened shows when the table is made; the
      // handle stays so that each insert reports it too.
      return "Error creating table: " + err;
    }
    if (!Exec(kCreate, &err)) return "Error creating table: " + err;
    (void)Prepare(&err);  // a failure here is reported by the first insert
    return "";
  }

  // Same contract as New_diff_into_db; returns the error text, "" on
  // success or when there is no handle. Returns once the row is in the
  // file (or failed): rows that come in while another caller commits wait
  // and go into the file together, in one transaction, by the next caller
  // to write.
  std::string Insert(const std::string& ts, const std::string& user, const std::string& miner,
                     const std::string& minerid, const double (&values)[6]) {
    PendingRow row{&ts, &user, &miner, &minerid, &values, {}, false};
    utility::MutexLock lk(&queue_mu_);
    queue_.push_back(&row);
    while (!row.done) {
      if (writing_) {
        written_.Wait(&queue_mu_);
        continue;
      }
      writing_ = true;
      std::vector<PendingRow*> batch;
      batch.swap(queue_);
      lk.Unlock();
      WriteBatch(batch);
      lk.Lock();
      for (PendingRow* r : batch) r->done = true;
      writing_ = false;
      written_.SignalAll();
    }
    return std::move(row.err);
  }

  void Stop() {
    utility::MutexLock lock(&mu_);
    if (state_ != State::kOpen) return;
    insert_.reset();
    db_.reset();
    state_ = State::kClosed;
  }

 private:
  // A row in its caller's frame; the caller waits until done.
  struct PendingRow {
    const std::string *ts, *user, *miner, *minerid;
    const double (*values)[6];
    std::string err;
    bool done;
  };

  // Writes the rows of batch in order, each row's error in its err. More
  // than one row go in one transaction; when that transaction fails as a
  // whole, each row is tried again on its own, as a single row always is.
  void WriteBatch(const std::vector<PendingRow*>& batch) {
    utility::MutexLock lock(&mu_);
    if (batch.size() > 1 && state_ == State::kOpen && db_ && insert_) {
      std::string ignored;
      if (Exec("BEGIN", &ignored)) {
        bool held = true;
        for (PendingRow* r : batch) {
          r->err = Step(*r);
          // A statement's own fault (a NULL for a NaN, say) leaves the
          // transaction open; any other ends it.
          if (!r->err.empty() && sqlite3_get_autocommit(db_.get())) {
            held = false;
            break;
          }
        }
        if (held && Exec("COMMIT", &ignored)) return;
        if (!sqlite3_get_autocommit(db_.get())) (void)Exec("ROLLBACK", &ignored);
      }
    }
    for (PendingRow* r : batch) r->err = InsertOne(*r);
  }

  // One row in a statement of its own, trying the file again first when
  // it could not be opened.
  std::string InsertOne(const PendingRow& r) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (state_ == State::kAbsent) return "";
    if (state_ == State::kClosed) return "database is closed";
    std::string err;
    bool no_handle = false;
    if (!db_ && !Connect(&err, &no_handle)) return err;
    if (!insert_) {
      // The table may be missing when the file could not be reached at
      // Init; a failure here shows in the prepare.
      std::string ignored;
      (void)Exec(kCreate, &ignored);
      if (!Prepare(&err)) return err;
    }
    return Step(r);
  }

  // Binds and runs the prepared insert; the error text, "" on success.
  std::string Step(const PendingRow& r) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    sqlite3_stmt* st = insert_.get();
    int rc = BindText(st, 1, *r.ts);
    if (rc == SQLITE_OK) rc = BindText(st, 2, *r.user);
    if (rc == SQLITE_OK) rc = BindText(st, 3, *r.miner);
    if (rc == SQLITE_OK) rc = BindText(st, 4, *r.minerid);
    for (int i = 0; i < 6 && rc == SQLITE_OK; i++) rc = sqlite3_bind_double(st, 5 + i, (*r.values)[i]);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    std::string err;
    if (rc != SQLITE_OK) err = sqlite3_errmsg(db_.get());
    sqlite3_reset(st);
    return err;
  }

  static int BindText(sqlite3_stmt* st, int index, const std::string& s) {
    return sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  // Opens the file with the engine's default flags. *no_handle is set when
  // the engine could not even make a connection object (out of memory).
  [[nodiscard]] bool Connect(std::string* err, bool* no_handle) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(kPath, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
      *err = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      *no_handle = raw == nullptr;
      return false;
    }
    db_ = std::move(db);
    return true;
  }

  // Requires a connection.
  [[nodiscard]] bool Exec(const char* sql, std::string* err) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    *err = msg ? msg : sqlite3_errmsg(db_.get());
    sqlite3_free(msg);
    return false;
  }

  // Requires a connection.
  [[nodiscard]] bool Prepare(std::string* err) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), kInsert, -1, &raw, nullptr);
    SqliteStmt st(raw);
    if (rc != SQLITE_OK) {
      *err = sqlite3_errmsg(db_.get());
      return false;
    }
    insert_ = std::move(st);
    return true;
  }

  // The rows waiting for a writer, and whether a caller is writing.
  utility::Mutex queue_mu_;
  utility::CondVar written_;  // a batch is in the file
  std::vector<PendingRow*> queue_ GUARDED_BY(queue_mu_);
  bool writing_ GUARDED_BY(queue_mu_) = false;

  // The connection; taken by the one writing caller, Init and Stop.
  utility::Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::kAbsent;
  SqliteDb db_ GUARDED_BY(mu_);
  SqliteStmt insert_ GUARDED_BY(mu_);  // finalized before db_ closes
};

// Never destroyed: connection tasks may still insert while the process
// exits.
DiffLog& Log() {
  static DiffLog* log = new DiffLog;
  return *log;
}

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimestamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

void Init_diff_db() {
  std::string line = Log().Init();
  if (!line.empty()) utility::ProcessLine(line);
}

void New_diff_into_db(const std::string& user, const std::string& miner,
                      const std::string& minerid, double diff, double diff_next,
                      double kp, double interval, double mhs, double mhs_est) {
  const double values[6] = {diff, diff_next, kp, interval, mhs, mhs_est};
  std::string err = Log().Insert(LocalTimestamp(), user, miner, minerid, values);
  if (!err.empty())
    utility::ProcessLine("Error inserting data from diffs " + user + "." + miner + "_" + minerid +
                         ": " + err);
}

void DiffStop() { Log().Stop(); }

}  // namespace coin
