#include "internal/utility/log_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

using Clock = std::chrono::steady_clock;

constexpr auto kScanInterval = std::chrono::minutes(1);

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

std::string WithoutGz(const std::string& n) {
  size_t k = kGzSuffix.size();
  return n.size() > k && n.compare(n.size() - k, k, kGzSuffix) == 0 ? n.substr(0, n.size() - k)
                                                                     : n;
}

// Removes the backups of one log beyond MaxBackups and those older than
// MaxAge days, then compresses the remaining ones when asked to.
void CleanBackups(const std::string& dir, std::vector<Backup> files, const LogRotateConfig& cfg) {
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.unix_ms != b.unix_ms ? a.unix_ms > b.unix_ms : a.name > b.name;
  });
  std::vector<Backup> removals;
  if (cfg.MaxBackups > 0 && static_cast<size_t>(cfg.MaxBackups) < files.size()) {
    // A backup and its compressed copy (left by an interrupted
    // compression) count as one.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      preserved.insert(WithoutGz(f.name));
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
  for (auto& f : removals) ::unlink((dir + "/" + f.name).c_str());
  if (cfg.Compress) {
    for (auto& f : files) {
      if (WithoutGz(f.name) != f.name) continue;
      std::string src = dir + "/" + f.name;
      CompressFile(src, src + std::string(kGzSuffix));
    }
  }
}

// One log asked for: its name parts and settings, and the backups found.
struct Wanted {
  std::string ext;
  LogRotateConfig cfg;
  std::vector<Backup> found;
};

// Reads dir once and cleans up the backups of every log in wanted (keyed
// by the log's name prefix "<stem>-" and extension).
void ScanFolder(const std::string& dir, std::unordered_map<std::string, Wanted>& wanted) {
  std::set<std::string> exts;
  for (const auto& [key, w] : wanted) exts.insert(w.ext);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    std::string_view plain = name;
    if (plain.size() > kGzSuffix.size() && plain.substr(plain.size() - kGzSuffix.size()) == kGzSuffix)
      plain.remove_suffix(kGzSuffix.size());
    for (const std::string& ext : exts) {
      if (plain.size() < ext.size() + kBackupStampSize + 1 ||
          plain.substr(plain.size() - ext.size()) != ext)
        continue;
      std::string_view stamp = plain.substr(plain.size() - ext.size() - kBackupStampSize,
                                            kBackupStampSize);
      std::string key(plain.substr(0, plain.size() - ext.size() - kBackupStampSize));
      key.append(ext);
      auto it = wanted.find(key);
      int64_t ms;
      if (it == wanted.end() || it->second.ext != ext || !ParseBackupStamp(stamp, ms)) continue;
      std::string full = dir + "/" + std::string(name);
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      it->second.found.push_back({std::string(name), ms});
    }
  }
  ::closedir(d);
  for (auto& [key, w] : wanted) CleanBackups(dir, std::move(w.found), w.cfg);
}

bool SameSettings(const LogRotateConfig& a, const LogRotateConfig& b) {
  return a.MaxSize == b.MaxSize && a.MaxBackups == b.MaxBackups && a.MaxAge == b.MaxAge &&
         a.Compress == b.Compress;
}

// The logs of one folder asked for since its last scan, in the order they
// were asked for. Thousands of logs may wait up to a minute (one per miner
// after a wave of connections), so each costs its name and a few bytes:
// the settings and extensions, few and the same for many logs, are kept
// once.
class Asked {
 public:
  void Add(std::string_view prefix, std::string_view ext, const LogRotateConfig& cfg) {
    uint32_t rule = 0;
    while (rule < rules_.size() && !(rules_[rule].ext == ext && SameSettings(rules_[rule].cfg, cfg)))
      ++rule;
    if (rule == rules_.size()) rules_.push_back(Rule{std::string(ext), cfg});
    AppendU32(rule);
    AppendU32(static_cast<uint32_t>(prefix.size()));
    names_.append(prefix);
  }

  // Each log's name prefix and extension with the settings it was last
  // asked for, keyed by "<prefix><ext>".
  [[nodiscard]] std::unordered_map<std::string, Wanted> ByLog() const {
    std::unordered_map<std::string, Wanted> out;
    for (size_t at = 0; at < names_.size();) {
      const Rule& r = rules_[ReadU32(at)];
      const uint32_t len = ReadU32(at + 4);
      std::string key = names_.substr(at + 8, len);
      at += 8 + len;
      key.append(r.ext);
      Wanted& w = out[std::move(key)];
      w.ext = r.ext;
      w.cfg = r.cfg;
    }
    return out;
  }

 private:
  struct Rule {
    std::string ext;
    LogRotateConfig cfg;
  };

  void AppendU32(uint32_t v) { names_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  [[nodiscard]] uint32_t ReadU32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, names_.data() + at, sizeof v);
    return v;
  }

  std::vector<Rule> rules_;
  // Per log: its rule, the length of its prefix, the prefix.
  std::string names_;
};

class Worker {
 public:
  static Worker& Get() {
    // Never destroyed: tasks may still rotate while the process exits.
    static Worker* w = new Worker();
    return *w;
  }

  void Request(const std::string& path, const LogRotateConfig& cfg) {
    if (cfg.MaxBackups <= 0 && cfg.MaxAge <= 0 && !cfg.Compress) return;
    LogPathParts parts = SplitLogPath(path);
    MutexLock l(&mu_);
    Folder& f = folders_[parts.dir];
    f.pending.Add(parts.prefix, parts.ext, cfg);
    if (!f.scheduled) {
      f.scheduled = true;
      const Clock::time_point now = Clock::now();
      f.due = f.scanned ? std::max(now, f.last_scan + kScanInterval) : now;
    }
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.SignalAll();
  }

  void WaitIdle() {
    MutexLock l(&mu_);
    const Clock::time_point now = Clock::now();
    for (auto& [dir, f] : folders_)
      if (f.scheduled) f.due = now;
    cv_.SignalAll();
    while (AnyScheduled() || busy_) idle_cv_.Wait(&mu_);
  }

  uint64_t Scans() {
    MutexLock l(&mu_);
    return scans_;
  }

 private:
  struct Folder {
    Asked pending;
    bool scheduled = false;
    Clock::time_point due;
    bool scanned = false;
    Clock::time_point last_scan;
  };

  Worker() {
    // The lock is held across fork(), from the first handler to the others.
    pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); },
                   []() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); },
                   []() NO_THREAD_SAFETY_ANALYSIS {
                     // The child has no worker thread; the next Request
                     // starts one.
                     Worker& w = Get();
                     w.running_ = false;
                     w.busy_ = false;
                     w.mu_.Unlock();
                   });
  }

  bool AnyScheduled() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const auto& [dir, f] : folders_)
      if (f.scheduled) return true;
    return false;
  }

  void Run() LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    for (;;) {
      std::map<std::string, Folder>::iterator next = folders_.end();
      for (auto it = folders_.begin(); it != folders_.end(); ++it)
        if (it->second.scheduled && (next == folders_.end() || it->second.due < next->second.due))
          next = it;
      if (next == folders_.end()) {
        idle_cv_.SignalAll();
        cv_.Wait(&mu_);
        continue;
      }
      if (next->second.due > Clock::now()) {
        cv_.WaitUntil(&mu_, next->second.due);
        continue;
      }
      const std::string dir = next->first;
      Folder& f = next->second;
      Asked asked;
      std::swap(asked, f.pending);
      f.scheduled = false;
      f.scanned = true;
      f.last_scan = Clock::now();
      scans_++;
      busy_ = true;
      l.Unlock();
      std::unordered_map<std::string, Wanted> work = asked.ByLog();
      ScanFolder(dir, work);
      l.Lock();
      busy_ = false;
    }
  }

  Mutex mu_;
  CondVar cv_;
  CondVar idle_cv_;
  std::map<std::string, Folder> folders_ GUARDED_BY(mu_);
  uint64_t scans_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace log_cleanup {

void Request(const std::string& path, const LogRotateConfig& cfg) {
  Worker::Get().Request(path, cfg);
}

void WaitIdle() { Worker::Get().WaitIdle(); }

uint64_t FolderScans() { return Worker::Get().Scans(); }

}  // namespace log_cleanup

}  // namespace utility
