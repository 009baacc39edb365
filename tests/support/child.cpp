/*
 * Captures what a function prints and how its process ends by running it in a forked child with
 * its output redirected to temporary files; a second function drops the time stamps from such
 * text. The parent reads the files only after the child has ended, so long output cannot block
 * either side.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/testenv.h"

namespace testenv {

ChildResult RunInChild(const std::function<void()>& fn, const std::string& cwd) {
  TempDir io;
  std::string out_path = io.File("stdout"), err_path = io.File("stderr");
  ChildResult r;
  // Text still buffered at the fork would be copied into the child and could come out twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Statuses 97 and 98 mean that the setup failed before fn ran.
    if (o < 0 || e < 0) std::_Exit(97);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    close(o);
    close(e);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) std::_Exit(98);
    fn();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  // A child ended by SIGABRT (6) gives 134.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  r.out = io.Read("stdout");
  r.err = io.Read("stderr");
  return r;
}

std::string StripProcessPrefixes(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    // "2026/12/16 04:05:06 "
    static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
    // Only the shape is tested, so "9999/99/99 99:99:99 " passes too.
    bool ok = line.size() >= 20;
    for (size_t i = 0; ok && i < 20; i++)
      ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    out += ok ? line.substr(20) : "!" + line;
    out += '\n';
  }
  return out;
}

}  // namespace testenv
