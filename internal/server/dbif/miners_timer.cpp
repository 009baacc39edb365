#include "internal/server/dbif/miners_timer.h"

#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "internal/cache/cache.h"
#include "internal/server/dbif/producers.h"
#include "internal/stratum/mhs.h"
#include "internal/utility/proclog.h"

namespace dbif {

namespace {

using Clock = std::chrono::system_clock;

// A miner record counts as live for this long after its last accepted share.
constexpr auto kLiveWindow = std::chrono::seconds(300);

double Age(Clock::time_point now, Clock::time_point t) {
  return std::chrono::duration<double>(now - t).count();
}

// The 36 window fields of a miner or of the server context, in the order
// Accepts, Rejects, Mhs, RejectRatio, each run from 5 minutes to 48 hours.
template <typename Obj>
std::array<double*, 36> WindowFields(Obj& o) {
  return {&o.Accepts5M,      &o.Accepts15M,     &o.Accepts30M,     &o.Accepts1h,
          &o.Accepts3h,      &o.Accepts6h,      &o.Accepts12h,     &o.Accepts24h,
          &o.Accepts48h,     &o.Rejects5M,      &o.Rejects15M,     &o.Rejects30M,
          &o.Rejects1h,      &o.Rejects3h,      &o.Rejects6h,      &o.Rejects12h,
          &o.Rejects24h,     &o.Rejects48h,     &o.Mhs5M,          &o.Mhs15M,
          &o.Mhs30M,         &o.Mhs1h,          &o.Mhs3h,          &o.Mhs6h,
          &o.Mhs12h,         &o.Mhs24h,         &o.Mhs48h,         &o.RejectRatio5M,
          &o.RejectRatio15M, &o.RejectRatio30M, &o.RejectRatio1h,  &o.RejectRatio3h,
          &o.RejectRatio6h,  &o.RejectRatio12h, &o.RejectRatio24h, &o.RejectRatio48h};
}

std::array<double, 36> Flat(const MhsWindows& w) {
  std::array<double, 36> out{};
  for (size_t i = 0; i < 9; ++i) {
    out[i] = w.Accepts[i];
    out[9 + i] = w.Rejects[i];
    out[18 + i] = w.Mhs[i];
    out[27 + i] = w.Ratio[i];
  }
  return out;
}

int64_t ParseIndex(const std::string& s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// What the selection of notify_miners_db reads of a miner, under TxLock.
struct MinerView {
  bool counts = false;
  bool live = false;
  bool stale = false;
  std::string key;
};

MinerView View(coin::MinerObj& m) {
  MinerView v;
  utility::MutexLock lk(&m.TxLock);
  if (m.User.empty() || m.Miner.empty() || !(m.Accepts > 0)) return v;
  const auto since = Clock::now() - m.LastSubmitime;
  v.counts = true;
  v.live = m.Status == "online" && since <= kLiveWindow;
  v.stale = m.Status == "offline" || since > kLiveWindow;
  v.key = coin::MhsKey(m.User, m.Miner, std::to_string(m.MinerIndex));
  return v;
}

}  // namespace

double DiffOneShareHashesAvg(std::string_view coin) {
  return coin == "alph" ? 68719476735.0 : 4294967295.0;
}

MhsWindows ComputeMhsWindows(const coin::MhsObj& entry, Clock::time_point now,
                             double diffOneShareHashesAvg) {
  MhsWindows w;
  std::array<double, 9> accepted{};  // shares counted
  // Newest first, so the sums add up in the same order every time.
  for (auto it = entry.Accepts.rbegin(); it != entry.Accepts.rend(); ++it) {
    const double age = Age(now, it->Tt);
    for (size_t i = 0; i < 9; ++i) {
      if (static_cast<double>(kWindowSeconds[i]) >= age) {
        w.Accepts[i] += it->Diff;
        accepted[i] += 1;
      }
    }
  }
  for (size_t i = 0; i < 9; ++i)
    w.Mhs[i] = w.Accepts[i] * diffOneShareHashesAvg / static_cast<double>(kWindowSeconds[i]) /
               1000000;
  for (const coin::MhsItem& s : entry.Rejects) {
    const double age = Age(now, s.Tt);
    for (size_t i = 0; i < 9; ++i)
      if (static_cast<double>(kWindowSeconds[i]) >= age) w.Rejects[i] += 1;
  }
  for (size_t i = 0; i < 9; ++i)
    w.Ratio[i] = w.Rejects[i] > 0 ? w.Rejects[i] / (accepted[i] + w.Rejects[i]) : 0;
  return w;
}

void notify_miners_db(coin::ServerContext& server, db::DbContext&) {
  std::set<std::string> online;
  server.Miners.Range([&](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
    if (!m) return true;
    MinerView v = View(*m);
    if (v.counts && v.live) online.insert(v.key);
    return true;
  });
  server.Miners.Range([&](const std::string&, const std::shared_ptr<coin::MinerObj>& m) {
    if (!m) return true;
    MinerView v = View(*m);
    if (!v.counts) return true;
    // A live twin speaks for the user, miner and index.
    if (v.stale && online.count(v.key)) return true;
    NotifyMinersDb(*m);
    return true;
  });
}

void notify_miners_stats_db(coin::ServerContext& server, db::DbContext&) {
  const Clock::time_point now = Clock::now();
  const double diff_one = DiffOneShareHashesAvg(server.CoinCtx.Coin);
  struct Listed {
    std::string key, user, miner, index;
  };
  std::vector<Listed> listed;
  std::array<double, 36> sums{};
  size_t counted = 0;

  server.MMhs.Range([&](const std::string&, const coin::MhsObj& e) {
    if (e.User.empty() || e.Miner.empty() || e.Index.empty()) return true;
    std::optional<std::shared_ptr<coin::MinerObj>> live = server.Miners.Load(e.MinerId);
    if (!live || !*live) return true;
    listed.push_back({coin::MhsKey(e.User, e.Miner, e.Index), e.User, e.Miner, e.Index});

    const std::array<double, 36> vals = Flat(ComputeMhsWindows(e, now, diff_one));
    // The record goes out from a miner only this task sees.
    coin::MinerObj temp;
    temp.Server = &server;
    temp.Name = e.Name;
    {
      utility::MutexLock lk(&temp.TxLock);  // free: no other task has the record
      temp.User = e.User;
      temp.Miner = e.Miner;
    }
    temp.MinerIndex = ParseIndex(e.Index);
    auto tf = WindowFields(temp);
    for (size_t i = 0; i < 36; ++i) *tf[i] = vals[i];
    NotifyMinersStatsDb(temp);

    auto lf = WindowFields(**live);
    for (size_t i = 0; i < 36; ++i) {
      *lf[i] = vals[i];
      sums[i] += vals[i];
    }
    ++counted;
    return true;
  });

  auto pf = WindowFields(server);
  for (size_t i = 0; i < 27; ++i) *pf[i] = sums[i];
  for (size_t i = 27; i < 36; ++i)
    *pf[i] = counted ? sums[i] / static_cast<double>(counted)
                     : std::numeric_limits<double>::quiet_NaN();

  for (const Listed& l : listed) {
    stratum::MhsTrimResult r = stratum::TrimMhs(server, l.key, now);
    if (!r.found || !server.RedisClient) continue;
    utility::RedisClient& rc = *server.RedisClient;
    // Both names are lists, so the removes return true; the cache logs a
    // Redis failure itself.
    for (size_t i = 0; i < r.accepts; ++i)
      (void)cache::RemoveMhsCache(rc, server.MinerType, l.user, l.miner, l.index, "accepts");
    for (size_t i = 0; i < r.rejects; ++i)
      (void)cache::RemoveMhsCache(rc, server.MinerType, l.user, l.miner, l.index, "rejects");
    (void)cache::StoreMhsCache(rc, server.MinerType, l.user, l.miner, l.index, "starttime",
                         cache::Time::Local(r.start_day_time));
  }
}

void RunMinersTimer(coin::ServerContext& server, db::DbContext& DbCtx,
                    std::chrono::milliseconds period) {
  while (server.ExitDbMiners) {
    if (server.ExitDbMiners->ReceiveFor(period) || server.ExitDbMiners->closed()) break;
    notify_miners_db(server, DbCtx);
    notify_miners_stats_db(server, DbCtx);
  }
  utility::ProcessLine("[server] Handle_user_timer exited.");
}

void Handle_miners_timer(coin::ServerContext& server, db::DbContext& DbCtx) {
  RunMinersTimer(server, DbCtx, kStatsPeriod);
}

}  // namespace dbif
