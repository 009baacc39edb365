#include "internal/utility/log_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/utility/log_backup.h"
#include "internal/utility/mutex.h"

namespace utility {

namespace {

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
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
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

bool IsGz(std::string_view n) {
  return n.size() > kGzSuffix.size() && n.substr(n.size() - kGzSuffix.size()) == kGzSuffix;
}

std::string_view WithoutGz(std::string_view n) {
  return IsGz(n) ? n.substr(0, n.size() - kGzSuffix.size()) : n;
}

bool Contains(const std::vector<Backup>& v, std::string_view name) {
  return std::any_of(v.begin(), v.end(), [&](const Backup& b) { return b.name == name; });
}

// Splits the file name of a backup ("<stem>-<stamp><ext>", maybe ".gz")
// into its log's key "<stem>-<ext>" and its time. False when name is no
// backup name. The extension is what follows the last '.' of the log's
// name, so it is either the name's last '.'-part or empty.
bool ParseBackupName(std::string_view name, std::string& key, int64_t& unix_ms) {
  const std::string_view plain = WithoutGz(name);
  const size_t dot = plain.rfind('.');
  const size_t ext_lens[] = {dot == std::string_view::npos ? 0 : plain.size() - dot, 0};
  for (size_t ext_len : ext_lens) {
    if (plain.size() < ext_len + kBackupStampSize + 1) continue;
    const size_t at = plain.size() - ext_len - kBackupStampSize;
    if (plain[at - 1] != '-' || !ParseBackupStamp(plain.substr(at, kBackupStampSize), unix_ms))
      continue;
    key.assign(plain.substr(0, at)).append(plain.substr(at + kBackupStampSize));
    return true;
  }
  return false;
}

// Removes the backups of one log beyond MaxBackups and those older than
// MaxAge days, then compresses the remaining ones when asked to. Returns
// the backups left on disk (a removal or compression that failed for
// another reason than a missing file is tried again at the next request).
std::vector<Backup> CleanBackups(const std::string& dir, std::vector<Backup> files,
                                 const LogRotateConfig& cfg) {
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.unix_ms != b.unix_ms ? a.unix_ms > b.unix_ms : a.name > b.name;
  });
  std::vector<Backup> removals;
  if (cfg.MaxBackups > 0 && static_cast<size_t>(cfg.MaxBackups) < files.size()) {
    // A backup and its compressed copy (left by an interrupted
    // compression) count as one.
    std::set<std::string_view> preserved;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      preserved.insert(WithoutGz(f.name));
      if (preserved.size() > static_cast<size_t>(cfg.MaxBackups))
        removals.push_back(std::move(f));
      else
        remaining.push_back(std::move(f));
    }
    files.swap(remaining);
  }
  if (cfg.MaxAge > 0) {
    int64_t cutoff = NowUnixMs() - cfg.MaxAge * 24 * 3600 * 1000;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      if (f.unix_ms < cutoff)
        removals.push_back(std::move(f));
      else
        remaining.push_back(std::move(f));
    }
    files.swap(remaining);
  }
  std::vector<Backup> kept;
  for (auto& f : removals) {
    if (::unlink((dir + "/" + f.name).c_str()) != 0 && errno != ENOENT) kept.push_back(std::move(f));
  }
  for (auto& f : files) {
    if (cfg.Compress && !IsGz(f.name)) {
      const std::string src = dir + "/" + f.name;
      if (CompressFile(src, src + std::string(kGzSuffix))) {
        f.name.append(kGzSuffix);
      } else if (::access(src.c_str(), F_OK) != 0) {
        continue;
      }
    }
    if (!Contains(kept, f.name)) kept.push_back(std::move(f));
  }
  return kept;
}

struct Found {
  std::string key;
  Backup backup;
};

// Every backup in dir, of whatever log: one read of the folder.
std::vector<Found> ScanFolder(const std::string& dir) {
  std::vector<Found> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::string key;
  int64_t ms;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!ParseBackupName(name, key, ms)) continue;
    if (e->d_type != DT_REG) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || ::lstat((dir + "/" + e->d_name).c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
    }
    out.push_back({key, {std::string(name), ms}});
  }
  ::closedir(d);
  return out;
}

bool AsksNothing(const LogRotateConfig& cfg) {
  return cfg.MaxBackups <= 0 && cfg.MaxAge <= 0 && !cfg.Compress;
}

class Worker {
 public:
  static Worker& Get() { return *Instance(); }

  void Request(const std::string& path, const LogRotateConfig& cfg) LOCKS_EXCLUDED(mu_) {
    if (AsksNothing(cfg)) return;
    LogPathParts parts = SplitLogPath(path);
    std::string key = parts.prefix + parts.ext;
    MutexLock l(&mu_);
    Log& log = folders_[parts.dir].logs[key];
    log.cfg = cfg;
    if (log.queued) return;
    log.queued = true;
    queue_.push_back({std::move(parts.dir), std::move(key)});
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.Signal();
  }

  void NoteBackup(const std::string& backup, const LogRotateConfig& cfg) LOCKS_EXCLUDED(mu_) {
    if (AsksNothing(cfg)) return;
    const size_t slash = backup.rfind('/');
    const std::string dir = SplitLogPath(backup).dir;
    std::string key;
    int64_t ms;
    const std::string name = slash == std::string::npos ? backup : backup.substr(slash + 1);
    if (!ParseBackupName(name, key, ms)) return;
    MutexLock l(&mu_);
    Log& log = folders_[dir].logs[key];
    if (!Contains(log.backups, name)) log.backups.push_back({name, ms});
  }

  void WaitIdle() LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    while (!queue_.empty() || busy_) idle_cv_.Wait(&mu_);
  }

  uint64_t Scans() LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    return scans_;
  }

 private:
  // One log: the backups known on disk and the settings of its last
  // request.
  struct Log {
    std::vector<Backup> backups;
    LogRotateConfig cfg;
    bool queued = false;
  };
  struct Folder {
    bool indexed = false;  // scanned once: later backups come by NoteBackup
    std::unordered_map<std::string, Log> logs;  // by "<stem>-<ext>"
  };
  struct Job {
    std::string dir, key;
  };

  // Never destroyed: tasks may still rotate while the process exits.
  static Worker*& Instance() {
    static Worker* w = [] {
      // A child of fork() starts with a worker of its own, with no thread
      // and no requests, and leaves the parent's work to the parent. No
      // lock is held across fork(): a rotation notes its backup under the
      // writer's file lock, and other fork handlers take the writers'
      // locks.
      pthread_atfork(nullptr, nullptr, [] { Instance() = new Worker(); });
      return new Worker();
    }();
    return w;
  }

  void Run() LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    for (;;) {
      if (queue_.empty()) {
        idle_cv_.SignalAll();
        cv_.Wait(&mu_);
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      Folder& f = folders_[job.dir];
      if (!f.indexed) {
        scans_++;
        l.Unlock();
        std::vector<Found> found = ScanFolder(job.dir);
        l.Lock();
        for (Found& x : found) {
          Log& log = f.logs[x.key];
          if (!Contains(log.backups, x.backup.name)) log.backups.push_back(std::move(x.backup));
        }
        f.indexed = true;
      }
      // Only this thread erases a log, so the reference outlives the
      // unlocked clean-up.
      Log& log = f.logs[job.key];
      log.queued = false;
      const std::vector<Backup> before = log.backups;
      const LogRotateConfig cfg = log.cfg;
      l.Unlock();
      std::vector<Backup> kept = CleanBackups(job.dir, before, cfg);
      l.Lock();
      // Backups noted while the clean-up ran stay for the next request.
      for (Backup& b : log.backups)
        if (!Contains(before, b.name)) kept.push_back(std::move(b));
      log.backups = std::move(kept);
      if (log.backups.empty() && !log.queued) f.logs.erase(job.key);
      busy_ = false;
    }
  }

  Mutex mu_;
  CondVar cv_;
  CondVar idle_cv_;
  std::map<std::string, Folder> folders_ GUARDED_BY(mu_);
  std::deque<Job> queue_ GUARDED_BY(mu_);  // logs asked for, each once
  uint64_t scans_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace log_cleanup {

void Request(const std::string& path, const LogRotateConfig& cfg) {
  Worker::Get().Request(path, cfg);
}

void NoteBackup(const std::string& backup, const LogRotateConfig& cfg) {
  Worker::Get().NoteBackup(backup, cfg);
}

void WaitIdle() { Worker::Get().WaitIdle(); }

uint64_t FolderScans() { return Worker::Get().Scans(); }

}  // namespace log_cleanup

}  // namespace utility
