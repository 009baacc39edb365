/*
 * Turns the share bookkeeping held in memory into database rows, pool totals and shortened share
 * lists. RunMinersTimer drives it: after each quiet period it runs the miners step, then the
 * statistics step, both on its own thread. The statistics step takes one time stamp, computes the
 * windows of each connected entry from it, sends them through a temporary miner, copies them to
 * the live one and adds them up. Trimming waits until that walk has ended and uses the same time
 * stamp.
 */
#include "internal/server/dbif/miners_timer.h"

#include <array>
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

// Keeps fractions of a second, so 300.001 s is past a 300 s window. A share stamped after now has
// a negative age and counts in every window.
double Age(Clock::time_point now, Clock::time_point t) {
  return std::chrono::duration<double>(now - t).count();
}

// from_chars leaves v alone when there is no leading number or it does not fit, so such text gives
// 0; "12x" gives 12.
int64_t ParseIndex(const std::string& s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// What the selection of notify_miners_db reads of a miner, under TxLock.
struct MinerView {
  // While this is false the other fields keep their defaults and mean nothing.
  bool counts = false;
  bool live = false;
  // Not simply the opposite of live: a recent record whose status is neither "online" nor
  // "offline" is neither.
  bool stale = false;
  std::string key;
};

// Copies what the selection needs and releases the lock on return, so callers decide and send
// without holding TxLock.
MinerView View(coin::MinerObj& m) {
  MinerView v;
  utility::MutexLock lk(&m.TxLock);
  // Written as a negation so that a NaN total is turned away too.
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

coin::WindowSet ComputeMhsWindows(const coin::MhsObj& entry, Clock::time_point now,
                                  double diffOneShareHashesAvg) {
  using coin::kWindowCount;
  using coin::kWindowSeconds;
  coin::WindowSet w;
  std::array<double, kWindowCount> accepted{};  // shares counted
  // Newest first, so the sums add up in the same order every time.
  for (auto it = entry.Accepts.rbegin(); it != entry.Accepts.rend(); ++it) {
    const double age = Age(now, it->Tt);
    for (size_t i = 0; i < kWindowCount; ++i) {
      if (static_cast<double>(kWindowSeconds[i]) >= age) {
        w[i].Accepts += it->Diff;
        accepted[i] += 1;
      }
    }
  }
  // One share of difficulty 1 with the 2^32-1 factor gives 4294967295 / 300 / 1000000, about
  // 14.32, in the 5-minute window.
  for (size_t i = 0; i < kWindowCount; ++i)
    w[i].Mhs = w[i].Accepts * diffOneShareHashesAvg / static_cast<double>(kWindowSeconds[i]) /
               1000000;
  for (const coin::MhsItem& s : entry.Rejects) {
    const double age = Age(now, s.Tt);
    for (size_t i = 0; i < kWindowCount; ++i)
      if (static_cast<double>(kWindowSeconds[i]) >= age) w[i].Rejects += 1;
  }
  // Weighs shares by number, not difficulty: 1 reject beside 3 accepts is 1 / (3 + 1) = 0.25. The
  // test for rejects also avoids 0/0 in an empty window.
  for (size_t i = 0; i < kWindowCount; ++i)
    w[i].RejectRatio = w[i].Rejects > 0 ? w[i].Rejects / (accepted[i] + w[i].Rejects) : 0;
  return w;
}

// Needs two passes, because a stale record may be visited before its live twin; the full set of
// live keys must exist before any record is dropped.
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
    // Stale records without a live twin all get here, even when several share one key.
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
  coin::WindowSet sums{};
  size_t counted = 0;

  server.MMhs.Range([&](const std::string&, const coin::MhsObj& e) {
    if (e.User.empty() || e.Miner.empty() || e.Index.empty()) return true;
    // An entry whose miner is gone gets no row, adds nothing to the totals and is not listed for
    // trimming.
    std::optional<std::shared_ptr<coin::MinerObj>> live = server.Miners.Load(e.MinerId);
    if (!live || !*live) return true;
    listed.push_back({coin::MhsKey(e.User, e.Miner, e.Index), e.User, e.Miner, e.Index});

    const coin::WindowSet vals = ComputeMhsWindows(e, now, diff_one);
    // The record goes out from a miner only this task sees.
    coin::MinerObj temp;
    // NotifyMinersStatsDb receives nothing but the miner, so the server has to be reachable
    // through it.
    temp.Server = &server;
    temp.Name = e.Name;
    {
      utility::MutexLock lk(&temp.TxLock);  // free: no other task has the record
      temp.User = e.User;
      temp.Miner = e.Miner;
    }
    temp.MinerIndex = ParseIndex(e.Index);
    temp.Windows = vals;
    NotifyMinersStatsDb(temp);

    (*live)->Windows = vals;
    for (size_t i = 0; i < coin::kWindowCount; ++i) sums[i] += vals[i];
    // Divisor for the pool ratio. Each entry weighs the same, however many shares it has.
    ++counted;
    return true;
  });

  // The pool ratio is the mean of the miners' ratios: 0/0 with no miner.
  for (coin::WindowValues& w : sums)
    w.RejectRatio = counted ? w.RejectRatio / static_cast<double>(counted)
                            : std::numeric_limits<double>::quiet_NaN();
  server.Windows = sums;

  // Runs after the walk because TrimMhs changes entries of the map that was being walked.
  for (const Listed& l : listed) {
    stratum::MhsTrimResult r = stratum::TrimMhs(server, l.key, now);
    // Memory is already trimmed here; without a Redis client only the Redis side is left out.
    if (!r.found || !server.RedisClient) continue;
    utility::RedisClient& rc = *server.RedisClient;
    // Both names are lists, so the removes return true; the cache logs a
    // Redis failure itself.
    for (size_t i = 0; i < r.accepts; ++i)
      (void)cache::RemoveMhsCache(rc, server.MinerType, l.user, l.miner, l.index, "accepts");
    // One remove per share dropped from memory keeps both lists the same length. Both loops may
    // run zero times, and the start time is still written.
    for (size_t i = 0; i < r.rejects; ++i)
      (void)cache::RemoveMhsCache(rc, server.MinerType, l.user, l.miner, l.index, "rejects");
    (void)cache::StoreMhsCache(rc, server.MinerType, l.user, l.miner, l.index, "starttime",
                         cache::Time::Local(r.start_day_time));
  }
}

void RunMinersTimer(coin::ServerContext& server, db::DbContext& DbCtx,
                    std::chrono::milliseconds period) {
  // Without a queue the loop is skipped and only the exit line is written. The first run comes a
  // full period after the start, and a stop notice sent during a run is seen once both steps are
  // done.
  while (server.ExitDbMiners) {
    // What counts is that a value came, not which one. An empty result can mean a timeout or a
    // closed queue, so closed() is asked as well.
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
