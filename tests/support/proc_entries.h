// Counts of a process's resources as /proc shows them, for tests and
// benchmarks that check a server gives descriptors and threads back.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace testenv {

// The entries of a /proc/<pid> directory ("fd", "task"); 0 when it cannot
// be read.
inline size_t ProcEntries(pid_t pid, const char* what) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
  if (!d) return 0;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace testenv
