// Captures what the process writes to file descriptor 2 (process lines)
// into a temporary file, for tests that assert exact lines. Not for tests
// that write to stderr from other threads they do not control.
#pragma once

#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace testenv {

class StderrCapture {
 public:
  StderrCapture();  // starts capturing
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The lines written since the start or the last Take, without their
  // newlines and without the "YYYY/MM/DD HH:MM:SS " prefix of a process
  // line (a line without a well-formed prefix is returned as "!" + line).
  // Capturing goes on.
  std::vector<std::string> Take();

 private:
  TempDir dir_;
  int saved_ = -1;
  int fd_ = -1;
  long offset_ = 0;
};

}  // namespace testenv
