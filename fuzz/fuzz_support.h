// Shared pieces of the fuzz targets: a server context of their own with a
// logger that writes nothing (every level enabled, so the log paths run),
// a Redis client that cannot connect, miners on real socket pairs, a
// private working directory for the files the server writes, and a line
// splitter for inputs that carry several fields.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/coin/config.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/utility/redis.h"

namespace fuzzsupport {

// Moves the process into a fresh directory under $TMPDIR once, so that the
// per-miner logs land there; the directory is left for whoever set TMPDIR
// (the fuzz scripts point it at scratch space they remove). Paths given to
// such a target (corpus, artifacts) must therefore be absolute.
inline const std::filesystem::path& Sandbox() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "poolfuzz.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
      std::perror("fuzz sandbox");
      std::abort();
    }
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Removes what the server wrote into the sandbox every `every` calls.
inline void TidySandbox(int every) {
  static int n = 0;
  if (++n % every != 0) return;
  std::error_code ec;
  std::filesystem::remove_all(Sandbox() / "logs", ec);
}

// Fills server as the start would, for coin, with no database, no bus and
// a Redis client whose every call fails at once.
inline void ReadyServer(coin::ServerContext& server, const std::string& coin) {
  auto cfg = std::make_shared<coin::ServerConfig>();
  cfg->Coin = coin;
  coin::testutil::TestDiffSettings(cfg->Diff);
  server.Config = cfg;
  server.MinerType = coin;
  server.Logg = coin::testutil::QuietLogger();
  utility::RedisOptions ro;
  ro.addr = "127.0.0.1:1";  // nothing listens on port 1
  ro.connect_timeout = std::chrono::milliseconds(50);
  ro.command_timeout = std::chrono::milliseconds(50);
  server.RedisClient = std::make_shared<utility::RedisClient>(ro);
}

// The input split at '\n' (a trailing empty piece dropped).
inline std::vector<std::string_view> Lines(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    out.push_back(all.substr(0, nl));
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
  return out;
}

// Line i, or "" when there are fewer.
inline std::string_view LineAt(const std::vector<std::string_view>& lines, size_t i) {
  return i < lines.size() ? lines[i] : std::string_view();
}

// A number from text; fallback when it does not read as one.
inline double Number(std::string_view text, double fallback) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() ? fallback : v;
}

// line split at blanks, empty pieces kept.
inline std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line.remove_prefix(sp + 1);
  }
}

// A height from text, wrapped to 32 bits like the job field.
inline uint32_t Height(std::string_view text, uint32_t fallback) {
  double v = Number(text, fallback);
  if (!(v >= 0 && v < 4294967296.0)) return fallback;
  return static_cast<uint32_t>(v);
}

// The miner as a connection has it after authorization, at height.
inline void ReadyMiner(coin::MinerObj& m, const std::string& user, uint32_t height, double diff,
                       const coin::DiffConfig& cfg) {
  utility::MutexLock lk(&m.TxLock);
  m.Authorized = true;
  m.User = user;
  m.Miner = "rig";
  m.Diff.Difficulty = diff;
  m.JobState.CurHeight = height;
  m.StartSubmitTime = m.LastSubmitime = m.M5SubmitTime = coin::MinerObj::Clock::now();
  m.Diff.VarDiffOpt.AdjustTime = cfg.DiffAdjustTime;
  m.Diff.VarDiffOpt.AdjustInterval = cfg.DiffAdjustInterval;
  m.Diff.VarDiffOpt.VariancePercent = cfg.DiffAdjustPercentage;
  m.Diff.VarDiffOpt.LastCalcTime = m.StartSubmitTime;
  m.Diff.VarDiffOpt.MinDiff = cfg.DiffMin;
  m.Diff.VarDiffOpt.MaxDiff = cfg.DiffMax;
  m.Diff.DiffHandler.Init(diff, cfg.DiffMin, cfg.DiffMax, cfg.DiffAdjustInterval);
}

}  // namespace fuzzsupport
