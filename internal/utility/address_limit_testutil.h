// AddressLimit, for tests: while it lives, the process may map only `room`
// more bytes of address space (RLIMIT_AS), so a larger mapping is refused
// as on a machine out of memory. Keep its scope to the call under test:
// anything else that maps in it fails too.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace utility::testutil {

class AddressLimit {
 public:
  explicit AddressLimit(size_t room) {
    if (::getrlimit(RLIMIT_AS, &old_) != 0) return;
    rlimit l = old_;
    l.rlim_cur = VmSizeBytes() + room;
    ok_ = l.rlim_cur <= old_.rlim_max && ::setrlimit(RLIMIT_AS, &l) == 0;
  }
  ~AddressLimit() {
    if (ok_) ::setrlimit(RLIMIT_AS, &old_);
  }
  AddressLimit(const AddressLimit&) = delete;
  AddressLimit& operator=(const AddressLimit&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  static rlim_t VmSizeBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::atoll(line.c_str() + 7)) << 10;
    return 0;
  }

  rlimit old_{};
  bool ok_ = false;
};

}  // namespace utility::testutil
