#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <thread>

#include "internal/utility/logger.h"

namespace utility {

namespace {

constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kDefaultMaxMegabytes = 100;
constexpr const char* kGzSuffix = ".gz";

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

struct PathParts {
  std::string dir;     // without trailing '/'; "." when the path has none
  std::string prefix;  // file name without extension, then "-"
  std::string ext;     // ".log", or "" when the name has no '.'
};

PathParts SplitPath(const std::string& path) {
  PathParts p;
  size_t slash = path.rfind('/');
  std::string base;
  if (slash == std::string::npos) {
    p.dir = ".";
    base = path;
  } else {
    p.dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    p.prefix = base + "-";
  } else {
    p.prefix = base.substr(0, dot) + "-";
    p.ext = base.substr(dot);
  }
  return p;
}

// "2026-12-16T04-05-06.789" (UTC) for the given time.
std::string BackupStamp(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  int ms = static_cast<int>(unix_ms % 1000);
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Reads a BackupStamp back; false when s is not one.
bool ParseBackupStamp(std::string_view s, int64_t& unix_ms) {
  // 0123456789012345678901234
  // 2026-12-16T04-05-06.789
  if (s.size() != 23) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); i++) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  unix_ms = static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
  return true;
}

int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Compresses src into dst with gzip and removes src. A failed attempt
// leaves src in place and removes the partial dst, so the next clean-up
// tries again.
bool CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  mode_t mode = 0644;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;  // closes out
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

struct Backup {
  std::string name;  // file name inside the directory
  int64_t unix_ms;
};

// Removes the backups beyond MaxBackups and those older than MaxAge days,
// then compresses the remaining ones when asked to.
void CleanUp(const std::string& path, const LogRotateConfig& cfg) {
  if (cfg.MaxBackups <= 0 && cfg.MaxAge <= 0 && !cfg.Compress) return;
  PathParts parts = SplitPath(path);
  std::vector<Backup> files;
  DIR* d = ::opendir(parts.dir.c_str());
  if (d == nullptr) return;
  const std::string gz_ext = parts.ext + kGzSuffix;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= parts.prefix.size() || name.substr(0, parts.prefix.size()) != parts.prefix)
      continue;
    std::string_view rest = name.substr(parts.prefix.size());
    std::string_view stamp;
    if (rest.size() >= gz_ext.size() && rest.substr(rest.size() - gz_ext.size()) == gz_ext) {
      stamp = rest.substr(0, rest.size() - gz_ext.size());
    } else if (rest.size() >= parts.ext.size() &&
               rest.substr(rest.size() - parts.ext.size()) == parts.ext) {
      stamp = rest.substr(0, rest.size() - parts.ext.size());
    } else {
      continue;
    }
    int64_t ms;
    if (!ParseBackupStamp(stamp, ms)) continue;
    std::string full = parts.dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::string(name), ms});
  }
  ::closedir(d);

  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.unix_ms != b.unix_ms ? a.unix_ms > b.unix_ms : a.name > b.name;
  });

  auto without_gz = [](const std::string& n) {
    size_t k = std::strlen(kGzSuffix);
    return n.size() > k && n.compare(n.size() - k, k, kGzSuffix) == 0 ? n.substr(0, n.size() - k)
                                                                       : n;
  };
  std::vector<Backup> removals;
  if (cfg.MaxBackups > 0 && static_cast<size_t>(cfg.MaxBackups) < files.size()) {
    // A backup and its compressed copy (left by an interrupted
    // compression) count as one.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      preserved.insert(without_gz(f.name));
      if (preserved.size() > static_cast<size_t>(cfg.MaxBackups))
        removals.push_back(f);
      else
        remaining.push_back(f);
    }
    files.swap(remaining);
  }
  if (cfg.MaxAge > 0) {
    int64_t cutoff = NowUnixMs() - cfg.MaxAge * 24 * 3600 * 1000;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      if (f.unix_ms < cutoff)
        removals.push_back(f);
      else
        remaining.push_back(f);
    }
    files.swap(remaining);
  }
  for (auto& f : removals) ::unlink((parts.dir + "/" + f.name).c_str());
  if (cfg.Compress) {
    for (auto& f : files) {
      if (without_gz(f.name) != f.name) continue;
      std::string src = parts.dir + "/" + f.name;
      CompressFile(src, src + kGzSuffix);
    }
  }
}

// One process-wide thread runs the clean-up of every writer, so a rotation
// never waits for gzip and a process with many per-miner logs does not get
// a thread per file.
class CleanupWorker {
 public:
  static CleanupWorker& Get() {
    // Never destroyed: tasks may still rotate while the process exits.
    static CleanupWorker* w = new CleanupWorker();
    return *w;
  }

  void Schedule(const std::string& path, const LogRotateConfig& cfg) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : queue_) {
      if (t.path == path) {
        t.cfg = cfg;
        return;
      }
    }
    queue_.push_back({path, cfg});
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    idle_cv_.wait(l, [this] { return queue_.empty() && !busy_; });
  }

 private:
  struct Task {
    std::string path;
    LogRotateConfig cfg;
  };

  CleanupWorker() {
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                   [] {
                     // The child has no worker thread; the next Schedule
                     // starts one.
                     CleanupWorker& w = Get();
                     w.running_ = false;
                     w.busy_ = false;
                     w.mu_.unlock();
                   });
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return !queue_.empty(); });
      Task t = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      l.unlock();
      CleanUp(t.path, t.cfg);
      l.lock();
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;  // guarded by mu_
  bool running_ = false;    // guarded by mu_
  bool busy_ = false;       // guarded by mu_
};

}  // namespace

struct RotatingWriter::Impl {
  LogRotateConfig cfg;
  int64_t max_bytes = 0;

  std::mutex mu;
  int fd = -1;        // guarded by mu
  int64_t size = 0;   // guarded by mu
  bool closed = false;  // guarded by mu
  bool per_write = false;  // guarded by mu

  // Releases the descriptor after a write in open-per-write mode; requires
  // mu.
  void ReleaseLocked() {
    if (per_write && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Opens path for appending; requires mu.
  bool OpenLocked(const std::string& path, std::string* err) {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f < 0) {
      if (err) *err = ErrnoText("open", path, errno);
      return false;
    }
    struct stat st;
    size = ::fstat(f, &st) == 0 ? st.st_size : 0;
    fd = f;
    return true;
  }

  // Moves the current file to a backup and starts a new one; requires mu.
  // When the rename fails the current file stays in use, so no line is
  // lost.
  bool RotateLocked(const std::string& path, std::string* err) {
    int64_t ms = NowUnixMs();
    std::string backup = BackupName(path, ms);
    // Two rotations within one millisecond must not overwrite a backup.
    while (Exists(backup) || Exists(backup + kGzSuffix)) backup = BackupName(path, ++ms);
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      if (err) *err = ErrnoText("rename", path, errno);
      return false;
    }
    ::close(fd);
    fd = -1;
    size = 0;
    return OpenLocked(path, err);
  }
};

RotatingWriter::RotatingWriter(std::string path, const LogRotateConfig& cfg)
    : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->cfg = cfg;
  int64_t mb = cfg.MaxSize > 0 ? cfg.MaxSize : kDefaultMaxMegabytes;
  impl_->max_bytes = mb * kMegabyte;
}

RotatingWriter::~RotatingWriter() { Close(); }

void RotatingWriter::SetOpenPerWrite(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->per_write = on;
}

bool RotatingWriter::Open(std::string* err) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->closed) {
      if (err) *err = "open " + path_ + ": writer closed";
      return false;
    }
    if (impl_->fd >= 0) return true;
    if (!impl_->OpenLocked(path_, err)) return false;
    impl_->ReleaseLocked();
  }
  // Backups left by an earlier run are cleaned up and compressed too.
  CleanupWorker::Get().Schedule(path_, impl_->cfg);
  return true;
}

bool RotatingWriter::Write(std::string_view chunk, std::string* err) {
  bool rotated = false;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->closed) return false;
    struct Release {
      Impl* impl;
      ~Release() { impl->ReleaseLocked(); }
    } release{impl_.get()};
    // A file that could not be reopened after a rotation is tried again.
    if (impl_->fd < 0 && !impl_->OpenLocked(path_, err)) return false;
    int64_t len = static_cast<int64_t>(chunk.size());
    // An empty file is never rotated, so a chunk larger than the limit
    // gets a file of its own instead of being lost.
    if (impl_->size > 0 && impl_->size + len > impl_->max_bytes) {
      std::string rerr;
      if (impl_->RotateLocked(path_, &rerr)) {
        rotated = true;
      } else if (impl_->fd < 0) {
        if (err) *err = rerr;
        return false;
      }
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(impl_->fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (err) *err = ErrnoText("write", path_, errno);
        return false;
      }
      impl_->size += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (rotated) CleanupWorker::Get().Schedule(path_, impl_->cfg);
  return true;
}

void RotatingWriter::Sync() {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->fd >= 0) ::fdatasync(impl_->fd);
}

void RotatingWriter::Close() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->closed = true;
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

std::string RotatingWriter::BackupName(const std::string& path, int64_t unix_ms) {
  PathParts p = SplitPath(path);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + p.prefix + BackupStamp(unix_ms) + p.ext;
}

void RotatingWriter::WaitIdle() { CleanupWorker::Get().WaitIdle(); }

}  // namespace utility
