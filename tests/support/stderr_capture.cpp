/*
 * Redirects descriptor 2 to a temporary file and restores it on destruction. Take reads on from
 * offset_, where the previous call stopped, and splits the new text into lines.
 */
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace testenv {

namespace {

// Checks the shape only, by position: "2024/01/02 03:04:05 " passes, and so would month 99.
bool HasPrefix(const std::string& l) {
  if (l.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    char c = l[i];
    bool ok = (i == 4 || i == 7)     ? c == '/'
              : (i == 10 || i == 19) ? c == ' '
              : (i == 13 || i == 16) ? c == ':'
                                     : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

StderrCapture::StderrCapture() {
  // Text buffered earlier must still reach the original stderr, so flush before switching.
  std::fflush(stderr);
  fd_ = open(dir_.File("stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
  EXPECT_GE(fd_, 0);
  saved_ = dup(STDERR_FILENO);
  dup2(fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> StderrCapture::Take() {
  std::fflush(stderr);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd_, buf, sizeof buf, offset_)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    offset_ += n;
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // An unfinished last line is returned as a line too; its remainder would start a new one in
    // the next Take.
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(start, nl - start);
    out.push_back(HasPrefix(l) ? l.substr(20) : "!" + l);
    start = nl + 1;
  }
  return out;
}

}  // namespace testenv
