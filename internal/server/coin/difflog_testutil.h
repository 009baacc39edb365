// Helpers for the difficulty-log tests: a working directory of the test's
// own, standard error captured into a file, and a reader of the rows.
// Header-only so that it stays out of the package library.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/coin/difflog.h"
#include "tests/support/testenv.h"

namespace coin::difflogtest {

// The log's file name is fixed relative to the working directory, so each
// test runs in a fresh directory and restores the old one afterwards; the
// process-wide handle is closed before the directory goes away.
class DiffLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    DiffStop();
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  std::string DbPath() const { return dir_.File("diffs.db"); }

  testenv::TempDir dir_;

 private:
  std::string old_cwd_;
};

// Redirects file descriptor 2 into a file until Stop or destruction.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { Stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  // The captured lines without their newlines.
  std::vector<std::string> Lines() {
    Stop();
    std::istringstream in(file_.Read("stderr"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  testenv::TempDir file_;
  int saved_ = -1;
};

// A process line without its "YYYY/MM/DD HH:MM:SS " prefix; "" when the
// prefix is malformed.
inline std::string StripPrefix(const std::string& line) {
  if (line.size() < 20) return "";
  for (size_t i = 0; i < 20; i++) {
    char c = line[i];
    bool ok = (i == 4 || i == 7)  ? c == '/'
              : i == 10 || i == 19 ? c == ' '
              : i == 13 || i == 16 ? c == ':'
                                   : (c >= '0' && c <= '9');
    if (!ok) return "";
  }
  return line.substr(20);
}

struct Row {
  int64_t id = 0;
  std::string ts, user, miner, minerid;
  double diff = 0, next = 0, kp = 0, interval = 0, mhs = 0, mhs_est = 0;
};

// All rows of diffs in id order, read through a connection of our own.
inline std::vector<Row> ReadRows(const std::string& path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT id, ts, user, miner, minerid, diff, next, kp, interval, mhs, mhs_est "
      "FROM diffs ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "select: " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  auto text = [st](int i) {
    const unsigned char* p = sqlite3_column_text(st, i);
    return std::string(p ? reinterpret_cast<const char*>(p) : "",
                       static_cast<size_t>(sqlite3_column_bytes(st, i)));
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(st, 0);
    r.ts = text(1);
    r.user = text(2);
    r.miner = text(3);
    r.minerid = text(4);
    r.diff = sqlite3_column_double(st, 5);
    r.next = sqlite3_column_double(st, 6);
    r.kp = sqlite3_column_double(st, 7);
    r.interval = sqlite3_column_double(st, 8);
    r.mhs = sqlite3_column_double(st, 9);
    r.mhs_est = sqlite3_column_double(st, 10);
    rows.push_back(r);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace coin::difflogtest
