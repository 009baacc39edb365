// Runs a function in a forked child process, for code paths that end the
// process (fatal process lines). Its standard output and standard error go
// to files and are returned whole.
#pragma once

#include <functional>
#include <string>

namespace testenv {

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when killed; -1: fork failed
  std::string out;  // what the child wrote to standard output
  std::string err;  // what the child wrote to standard error
};

// Forks; the child changes into cwd (when not empty), runs fn and exits
// with status 0 when fn returns. The parent waits for it.
ChildResult RunInChild(const std::function<void()>& fn, const std::string& cwd = "");

// Drops the "YYYY/MM/DD HH:MM:SS " prefix of each line of text; a line
// without a well-formed prefix comes back as "!" + line. Lines end with '\n'.
std::string StripProcessPrefixes(const std::string& text);

}  // namespace testenv
