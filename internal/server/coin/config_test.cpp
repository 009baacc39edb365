#include "internal/server/coin/config.h"

#include <gtest/gtest.h>

namespace coin {
namespace {

TEST(ServerConfig, DecodesEveryKey) {
  const std::string text = R"({
    "coin": "nexa",
    "host": {"listen": ":7777", "auth": true, "auth_url": "https://acct.example:8443",
             "auth_ca": "/etc/pool/acct-ca.pem"},
    "diff": {"start_diff": 16384, "diff_min": 0.5, "diff_max": 1e12,
             "diff_adjust_interval": 10, "diff_adjust_percentage": 0.25,
             "diff_adjust_time": 300, "filter": "kalman", "dbg": true},
    "zmq": {"pub": "tcp://127.0.0.1:5001", "sub": "tcp://127.0.0.1:5002,@ipc:///tmp/x"},
    "redis": {"addr": "127.0.0.1:6379", "password": "pw", "db": -1},
    "log": {"level": "info", "outputs": ["stdout"], "error_outputs": ["stderr"],
            "development": true, "disable_caller": true, "disable_stacktrace": true},
    "logrotate": {"maxsize": 64, "maxbackups": 7, "maxage": 30, "compress": true},
    "unknown": {"ignored": [1, 2, 3]}
  })";
  ServerConfig c;
  std::string err;
  ASSERT_TRUE(DecodeServerConfig(text, c, &err)) << err;
  EXPECT_EQ(c.Coin, "nexa");
  EXPECT_EQ(c.Host.Listen, ":7777");
  EXPECT_TRUE(c.Host.Auth);
  EXPECT_EQ(c.Host.AuthUrl, "https://acct.example:8443");
  EXPECT_EQ(c.Host.AuthCa, "/etc/pool/acct-ca.pem");
  EXPECT_EQ(c.Diff.StartDifficulty, 16384);
  EXPECT_EQ(c.Diff.DiffMin, 0.5);
  EXPECT_EQ(c.Diff.DiffMax, 1e12);
  EXPECT_EQ(c.Diff.DiffAdjustInterval, 10);
  EXPECT_EQ(c.Diff.DiffAdjustPercentage, 0.25);
  EXPECT_EQ(c.Diff.DiffAdjustTime, 300);
  EXPECT_EQ(c.Diff.Filter, "kalman");
  EXPECT_TRUE(c.Diff.Dbg);
  EXPECT_EQ(c.Zmq.Pub, "tcp://127.0.0.1:5001");
  EXPECT_EQ(c.Zmq.Sub, "tcp://127.0.0.1:5002,@ipc:///tmp/x");
  EXPECT_EQ(c.Redis.Addr, "127.0.0.1:6379");
  EXPECT_EQ(c.Redis.Password, "pw");
  EXPECT_EQ(c.Redis.DB, -1);
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Outputs, std::vector<std::string>{"stdout"});
  EXPECT_EQ(c.Log.ErrorOutputs, std::vector<std::string>{"stderr"});
  EXPECT_TRUE(c.Log.Development);
  EXPECT_TRUE(c.Log.DisableCaller);
  EXPECT_TRUE(c.Log.DisableStacktrace);
  EXPECT_EQ(c.Logrotae.MaxSize, 64);
  EXPECT_EQ(c.Logrotae.MaxBackups, 7);
  EXPECT_EQ(c.Logrotae.MaxAge, 30);
  EXPECT_TRUE(c.Logrotae.Compress);
}

TEST(ServerConfig, KeysMatchWithoutCaseAndAbsentKeysStayZero) {
  ServerConfig c;
  std::string err;
  ASSERT_TRUE(DecodeServerConfig(
      R"({"COIN":"alph","Host":{"LISTEN":"127.0.0.1:9"},"Diff":{"Start_Diff":2}})", c, &err))
      << err;
  EXPECT_EQ(c.Coin, "alph");
  EXPECT_EQ(c.Host.Listen, "127.0.0.1:9");
  EXPECT_FALSE(c.Host.Auth);
  EXPECT_EQ(c.Diff.StartDifficulty, 2);
  EXPECT_EQ(c.Diff.DiffMax, 0);
  EXPECT_EQ(c.Diff.Filter, "");
  EXPECT_EQ(c.Zmq.Pub, "");
  EXPECT_EQ(c.Log.Level, "");
  EXPECT_TRUE(c.Log.Outputs.empty());
  EXPECT_EQ(c.Logrotae.MaxSize, 0);

  ServerConfig empty;
  EXPECT_TRUE(DecodeServerConfig("{}", empty, &err));
  EXPECT_EQ(empty.Coin, "");
}

TEST(ServerConfig, ErrorsStillFillTheOtherMembers) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"string for a number", R"({"coin":"nexa","diff":{"start_diff":"16384","diff_min":1}})"},
      {"number for a bool", R"({"coin":"nexa","host":{"auth":1},"diff":{"diff_min":1}})"},
      {"array for an object", R"({"coin":"nexa","zmq":[],"diff":{"diff_min":1}})"},
      {"float for an integer", R"({"coin":"nexa","redis":{"db":1.5},"diff":{"diff_min":1}})"},
      {"outputs not strings", R"({"coin":"nexa","log":{"outputs":[1]},"diff":{"diff_min":1}})"},
  };
  for (const auto& c : cases) {
    ServerConfig cfg;
    std::string err;
    EXPECT_FALSE(DecodeServerConfig(c.text, cfg, &err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
    EXPECT_EQ(cfg.Coin, "nexa") << c.name;
    EXPECT_EQ(cfg.Diff.DiffMin, 1) << c.name;
  }
  for (const char* text : {"", "{", "[]", "\"nexa\"", "{\"coin\":\"nexa\",}"}) {
    ServerConfig cfg;
    std::string err;
    EXPECT_FALSE(DecodeServerConfig(text, cfg, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
  ServerConfig cfg;
  EXPECT_FALSE(DecodeServerConfig("{\"coin\":1}", cfg, nullptr));
}

TEST(ServerConfig, TheExampleFileDecodes) {
  // The build names the source tree: __FILE__ may be relative to the
  // build directory (a compiler cache rewrites it that way).
  const std::string root = std::string(POOL_SOURCE_DIR) + "/";
  std::string text, err;
  ASSERT_TRUE(utility::ReadConfigFile(root + "configs/server.conf.example", text, &err)) << err;
  ServerConfig c;
  ASSERT_TRUE(DecodeServerConfig(text, c, &err)) << err;
  EXPECT_EQ(c.Coin, "nexa");
  EXPECT_EQ(c.Host.Listen.rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(c.Log.Level.empty());
  EXPECT_FALSE(c.Log.Outputs.empty());
  EXPECT_GT(c.Diff.StartDifficulty, 0);
}

}  // namespace
}  // namespace coin
