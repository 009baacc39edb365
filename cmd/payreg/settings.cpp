#include "cmd/payreg/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/utility/json.h"

namespace payreg {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAll(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string SettingsPath() {
  const char* p = std::getenv(kSettingsPathEnv);
  return p && *p ? std::string(p) : std::string(kDefaultSettingsPath);
}

bool LoadSettings(const std::string& path, Settings* out, std::string* err) {
  const std::string where = "settings file " + path;
  // O_NONBLOCK: opening a FIFO with no writer, or some devices, would
  // otherwise wait before the file type below can refuse it. It changes
  // nothing for the regular file that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    *err = "cannot open " + where + ": " + std::strerror(errno);
    return false;
  }
  // Checked on the open descriptor so the file read is the file checked.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *err = "cannot stat " + where + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = where + " is not a regular file";
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *err = where + " must not be accessible by group or others (chmod 600)";
    return false;
  }
  std::string text;
  if (!ReadAll(fd.get(), &text)) {
    *err = "cannot read " + where + ": " + std::strerror(errno);
    return false;
  }

  // The parser's own message may quote the file's text, so it is not passed on.
  utility::json::Value doc;
  if (!utility::json::Parse(text, doc) || !doc.is_object()) {
    *err = where + " is not a JSON object";
    return false;
  }
  Settings s;
  utility::json::ObjectReader r(doc);
  r.Get("db_password", s.db_password);
  r.Get("alias_salt", s.alias_salt);
  if (!r.ok()) {
    *err = where + ": \"db_password\" and \"alias_salt\" must be strings";
    return false;
  }
  if (s.alias_salt.size() != kAliasSaltLength) {
    *err = where + ": \"alias_salt\" must be set and have " +
           std::to_string(kAliasSaltLength) + " characters";
    return false;
  }
  *out = std::move(s);
  return true;
}

}  // namespace payreg
