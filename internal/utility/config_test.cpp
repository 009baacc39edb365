/*
 * Checks GetCoin on usable and unusable files, and the section readers on one document that holds
 * all four sections. GetCoin ends the process when it fails, so those cases run in a child process
 * and are judged by its exit status and error output.
 */
#include "internal/utility/config.h"

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

// A null member and a null document both read like an absent key and give "", without an error.
TEST(GetCoin, ReadsTheCoinKey) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"coin":"nexa","host":{"listen":":7777"}})", "nexa"},
      {R"({"Coin":"alph"})", "alph"},
      {R"({"COIN":"alph","coin":"nexa"})", "nexa"},  // the exact key wins
      {R"({"host":{"listen":":7777"}})", ""},
      {R"({"coin":null})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    dir.Write("server.conf", c.text);
    EXPECT_EQ(GetCoin(dir.File("server.conf")), c.want) << c.text;
  }
}

TEST(GetCoin, StopsOnAFileItCannotUse) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* want_err_start;
  } cases[] = {
      {"missing", nullptr, "open server.conf: No such file or directory"},
      {"empty", "", "server.conf: "},
      {"not json", "{\"coin\":", "server.conf: "},
      {"not an object", "[1,2]", "server.conf: "},
      {"wrong kind", R"({"coin":7})", "server.conf: "},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    if (c.text) dir.Write("server.conf", c.text);
    // The relative name keeps the temporary directory out of the message, so the expected text can
    // be a constant.
    auto r = testenv::RunInChild([] { (void)GetCoin("server.conf"); }, dir.path());  // exits
    EXPECT_EQ(r.status, 1) << c.name;
    std::string err = testenv::StripProcessPrefixes(r.err);
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(err.rfind(c.want_err_start, 0), 0u) << c.name << ": " << err;
    if (c.text == nullptr) {
      // The missing file's message is known in full; for the others the parser's wording is left
      // open.
      EXPECT_EQ(err, std::string(c.want_err_start) + "\n");
    } else {
      // The 1 stands for the closing newline, so the text must be longer than prefix and newline
      // together.
      EXPECT_GT(err.size(), std::string(c.want_err_start).size() + 1) << c.name << ": a reason";
    }
    // The first newline must also be the last character, which rules out a second line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << c.name << ": one line";
  }
  // A directory is unreadable as a file.
  testenv::TempDir dir;
  // Opening a directory read-only succeeds and the read then fails, so this reaches the read error
  // in ReadConfigFile, which the table above does not.
  auto r = testenv::RunInChild([&] { (void)GetCoin(dir.path()); });  // exits
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testenv::StripProcessPrefixes(r.err), "read " + dir.path() + ": Is a directory\n");
}

// "SUB" and "MaxAge" match their fields despite the different case, and "extra" and "encoding",
// which no reader asks for, must not count as errors.
TEST(ConfigReaders, SectionsAndWrongKinds) {
  json::Value doc;
  ASSERT_TRUE(json::Parse(R"({
    "zmq":{"pub":"tcp://127.0.0.1:1","SUB":"tcp://127.0.0.1:2"},
    "redis":{"addr":"127.0.0.1:6379","password":"pw","db":3,"extra":1},
    "logrotate":{"maxsize":0,"maxbackups":5,"MaxAge":30,"compress":true},
    "log":{"level":"info","outputs":["stdout"],"error_outputs":["stderr"],
           "development":true,"disable_caller":true,"disable_stacktrace":true,
           "encoding":"console"}})",
                          doc));
  json::ObjectReader r(doc);
  ZmqConfig z;
  RedisConfig rc;
  LogRotateConfig lr;
  LoggerSettings ls;
  // An error inside a section is passed up to r, so the one ok() check after the four calls covers
  // them all.
  r.Object("zmq", [&](json::ObjectReader& o) { ReadZmqConfig(o, z); });
  r.Object("redis", [&](json::ObjectReader& o) { ReadRedisConfig(o, rc); });
  r.Object("logrotate", [&](json::ObjectReader& o) { ReadLogRotateConfig(o, lr); });
  r.Object("log", [&](json::ObjectReader& o) { ReadLoggerSettings(o, ls); });
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(z.Pub, "tcp://127.0.0.1:1");
  EXPECT_EQ(z.Sub, "tcp://127.0.0.1:2");
  EXPECT_EQ(rc.Addr, "127.0.0.1:6379");
  EXPECT_EQ(rc.Password, "pw");
  EXPECT_EQ(rc.DB, 3);
  EXPECT_EQ(lr.MaxSize, 0);
  EXPECT_EQ(lr.MaxBackups, 5);
  EXPECT_EQ(lr.MaxAge, 30);
  EXPECT_TRUE(lr.Compress);
  EXPECT_EQ(ls.Level, "info");
  EXPECT_EQ(ls.Outputs, std::vector<std::string>{"stdout"});
  EXPECT_EQ(ls.ErrorOutputs, std::vector<std::string>{"stderr"});
  EXPECT_TRUE(ls.Development);
  EXPECT_TRUE(ls.DisableCaller);
  EXPECT_TRUE(ls.DisableStacktrace);

  // A wrong kind is an error; the other members are still read.
  ASSERT_TRUE(json::Parse(R"({"maxsize":"10","maxbackups":2,"maxage":1.5,"compress":true})", doc));
  json::ObjectReader bad(doc);
  LogRotateConfig lr2;
  ReadLogRotateConfig(bad, lr2);
  EXPECT_FALSE(bad.ok());
  // "10" is text and 1.5 is no integer, so MaxSize and MaxAge keep their initial 0, while the
  // members read after each failure still arrive.
  EXPECT_EQ(lr2.MaxSize, 0);
  EXPECT_EQ(lr2.MaxBackups, 2);
  EXPECT_EQ(lr2.MaxAge, 0);
  EXPECT_TRUE(lr2.Compress);
}

}  // namespace
}  // namespace utility
