/*
 * Feeds Settle ready-made hashes over a real socket pair, once under each of two coin rule sets,
 * and checks the reply bytes, the miner's counters, the publications, the log lines and the
 * database rows. A test builds a fresh Rig, sets the miner's fields to the state it wants, and
 * calls Submit or Plain, which pack the share and the coin's rules and run Settle on the calling
 * thread. Times are set back instead of waited for, so results that depend on elapsed time are
 * checked between bounds taken around the call. Expected difficulties come from the coin's own
 * function, so the tests pin down the comparisons and not the difficulty formulas.
 */
#include "internal/server/share/share_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/context.h"
#include "internal/db/db_testing.h"
#include "internal/db/schema.h"
#include "internal/server/coin/difflog.h"
#include "internal/server/coin/difflog_testutil.h"
#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/vardiff_testutil.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/diff/kalman.h"
#include "internal/utility/bigint.h"
#include "internal/utility/hex.h"
#include "internal/utility/logger.h"
#include "internal/utility/queue.h"
#include "internal/utility/reverse.h"
#include "internal/utility/target.h"

namespace share {
namespace {

using Clock = coin::MinerObj::Clock;
using std::chrono::seconds;

// A power of two, so the doubled, halved and summed difficulties below are exact doubles and can
// be compared with EXPECT_EQ.
constexpr double kDifficulty = 8;
constexpr uint32_t kHeight = 100;

// 32 bytes of zeros with the bytes at `at` replaced by `bytes`.
std::string Hex32(size_t at, const std::string& bytes) {
  // `at` counts bytes while `bytes` is hex text, so the digit offset is doubled: Hex32(30, "01")
  // writes digits 60 and 61 and ends in "0100", the value 256 read big-endian.
  std::string h(64, '0');
  h.replace(2 * at, bytes.size(), bytes);
  return h;
}

// Copies as many bytes as the text decodes to without a bound, so the text must give no more than
// 32; a shorter one leaves zeros at the end.
std::array<uint8_t, 32> Hash(const std::string& hex) {
  std::array<uint8_t, 32> h{};
  std::vector<uint8_t> b = utility::HexDecode(hex).bytes;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// A share hash that no hard target below makes a candidate: big-endian
// about 2^224, little-endian above 2^248; n makes it unique.
std::string PlainHash(uint32_t n) {
  // Room for eight digits and the terminator.
  char tail[9];
  std::snprintf(tail, sizeof tail, "%08x", n);
  // Keeps the first 28 bytes and puts n in the last four. The final byte, n's low one, is the top
  // byte when read little-endian, so the 2^248 bound holds only for an n that is not a multiple of
  // 256.
  return Hex32(3, "01").substr(0, 56) + tail;
}

const std::string kEasyTarget(64, 'f');  // every hash is a candidate

// `id` is the number's expected text on the wire, not a number to format, so a test states the
// exact encoding it wants. The newline that ends the reply is part of the compared bytes.
std::string Ack(const std::string& id) {
  return R"({"result":true,"id":)" + id + R"(,"error":null})" + "\n";
}
// The error reply starts with the id and carries a null result, while the acknowledgement starts
// with the result; the tests compare whole strings, so this key order matters.
std::string Err(const std::string& id, int code, const char* text) {
  return R"({"id":)" + id + R"(,"result":null,"error":[)" + std::to_string(code) + ",\"" + text +
         "\",null]}\n";
}

struct Coin {
  const char* name;
  // Same signature as CoinRules::Diff. The tests hand it to Settle and also use it to work out
  // what they expect.
  utility::Checked<double> (*diff)(std::span<const uint8_t>);
  bool pad;
  // A target that no PlainHash reaches by either comparison.
  std::string hard_target;
};

// The hard targets must lie below a PlainHash in both readings. For alph a single 01 in the last
// byte would be 2^248 little-endian, above the hash's 2^224, and make every plain share a
// candidate; in byte 16 it is 2^120 one way and 2^128 the other. For nexa both comparisons read
// the target big-endian, so the last byte gives 1.
const Coin kCoins[] = {
    {"nexa", &utility::Target2Diff, false, Hex32(31, "01")},
    {"alph", &utility::AlphShareDiff, true, Hex32(16, "01")},
};

// A hash whose difficulty cannot be computed counts as infinitely hard, so it passes a comparison
// with any job or network difficulty.
double DiffOf(const Coin& c, const std::string& hex) {
  std::vector<uint8_t> b = utility::HexDecode(hex).bytes;
  utility::Checked<double> d = c.diff(b);
  return d.ok() ? d.value : std::numeric_limits<double>::infinity();
}
// Target text is most significant byte first while the difficulty function takes library order,
// hence the reversal. The result's ok flag is not consulted, so pass only targets the function
// accepts.
double NetDiffOf(const Coin& c, const std::string& hex) {
  return c.diff(utility::Reverse(utility::HexDecode(hex).bytes)).value;
}
// The round trip through BigInt drops leading zero bytes, never a single digit: a text ending in
// "0100" after zeros becomes "0100". Settle logs targets in this form, and it lets two values be
// compared by length first.
std::string TrimmedHex(const std::string& hex) {
  return utility::HexEncode(
      utility::BigInt::FromBytesBE(utility::HexDecode(hex).bytes).ToBytesBE());
}

// A snapshot taken inside the callback, because Settle goes on to change the miner's count and to
// take the lock again afterwards.
struct Publication {
  std::string hash;
  int64_t subidx;
  uint32_t submit_index;  // the miner's count when published
  bool lock_free;         // TxLock was not held
};

// One miner of one coin on a real socket pair, set up the way init_miner
// leaves it, with the server log in a file of its own.
class Rig {
 public:
  explicit Rig(const Coin& c) : coin(c), wire(srv.ctx, "m1"), m(*wire.miner) {
    srv.ctx.MinerType = c.name;
    m.Name = c.name;
    m.Authorized = true;
    m.Status = "authorized";
    m.User = "u1";
    m.Miner = "rig";
    m.JobState.CurHeight = kHeight;
    const Clock::time_point now = Clock::now();
    // The difficulty state and the five-minute window start at the same instant, so a share sent
    // straight away leaves the window open unless a test moves these times back.
    coin::vardifftest::InitDifficulty(m, srv.ctx.Config->Diff, kDifficulty, now);
    m.M5SubmitTime = now;
  }

  // Settles one share of hash `hash` against the network target `target`
  // (none: the job's target could not be used).
  coin::SubmitResult Submit(double id, const std::string& hash,
                            const std::optional<std::string>& target, double job_diff = 0) {
    HashedShare s;
    s.Id = id;
    // With the default job difficulty of 0 the difficulty test passes, so a test that leaves it
    // out reaches the later steps.
    s.Job = JobView{kHeight, job_diff, "header-text", "target-text"};
    // The share holds views, not copies. The nonce and hash input are members of the Rig and the
    // job texts are literals, so they outlive the call to Settle.
    s.Nonce = nonce;
    s.HashIn = hash_in;
    s.H = Hash(hash);
    if (target) {
      // The length is not checked here, so a test can hand Settle a target of 31 bytes.
      s.T = utility::HexDecode(*target).bytes;
    } else {
      s.TargetError = "job target does not decode to 32 bytes";
    }
    CoinRules rules;
    rules.Diff = coin.diff;
    rules.PadNetTarget = coin.pad;
    rules.Publish = [this](std::string_view h, int64_t subidx) {
      // Finds out whether Settle still holds TxLock: TryLock then fails and the test reports it,
      // where a plain Lock would hang. A lock gained is given back at once because Settle needs it
      // later for the accounting.
      bool free = m.TxLock.TryLock();
      if (free) m.TxLock.Unlock();
      published.push_back({std::string(h), subidx, m.SubmitIndex, free});
    };
    return Settle(m, s, rules, srv.ctx.Logg.get());
  }

  // A plain share, unique per call.
  coin::SubmitResult Plain(double id = 1) {
    // The counter moves before use, so the first plain hash carries 1001. A repeated hash could be
    // refused as a duplicate and spoil tests that send several shares.
    return Submit(id, PlainHash(++count_), coin.hard_target);
  }

  void SetFilter(const std::string& filter, bool dbg = false) {
    // Changes a copy and then swaps the pointer, so a holder of the earlier configuration does not
    // see it change.
    auto cfg = std::make_shared<coin::ServerConfig>(*srv.ctx.Config);
    cfg->Diff.Filter = filter;
    cfg->Diff.Dbg = dbg;
    srv.ctx.Config = cfg;
  }

  // The server log without the time stamps.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    // Removes the whole time stamp field with its comma, since its value differs from run to run;
    // what is left can be compared with the text from Line.
    static const std::regex ts(R"("ts":"[^"]*",)");
    for (const std::string& l : srv.LogLines()) out.push_back(std::regex_replace(l, ts, ""));
    return out;
  }
  // One line as the server logger writes it, without the time stamp.
  std::string Line(utility::LogLevel level, std::initializer_list<utility::LogField> fields) const {
    static const std::regex ts(R"("ts":"[^"]*",)");
    // Formats through the server's own logger, so number and string encoding match the real log
    // and a test needs to give only the level and the fields.
    std::string l =
        srv.ctx.Logg->Format(level, "[server]", fields, std::source_location::current());
    // Cuts the line end, which the lines from LogLines do not carry.
    l.pop_back();
    return std::regex_replace(l, ts, "");
  }

  // The order of these members matters: wire is built from srv.ctx and m refers to the miner
  // inside wire, so srv must come before wire and wire before m.
  const Coin& coin;
  coin::vardifftest::TestServer srv;
  coin::testutil::WireMiner wire;
  coin::MinerObj& m;
  std::string nonce = "00ff00ff";
  std::string hash_in = "abcdef";
  std::vector<Publication> published;

 private:
  uint32_t count_ = 1000;  // clear of the hashes the tests name
};

void ExpectRejected(const coin::SubmitResult& r) {
  EXPECT_FALSE(r.Accepted);
  EXPECT_FALSE(r.Candidate);
  EXPECT_FALSE(r.Handled);
}

// A rejected share changes nothing but its counter.
void ExpectUntouched(const Rig& r) {
  // Fits refusals that come before the publication. A candidate refused because its
  // acknowledgement cannot be encoded has already moved SubmitIndex and Submits to 1, so that test
  // checks its fields one by one.
  EXPECT_EQ(r.m.Status, "authorized");
  EXPECT_EQ(r.m.Accepts, 0);
  EXPECT_EQ(r.m.M5Accepts, 0);
  EXPECT_EQ(r.m.Diff.VarDiffOpt.SubmitShares, 0);
  EXPECT_EQ(r.m.Diff.VarDiffOpt.Uptimes, 0);
  EXPECT_EQ(r.m.Submits, 0);
  EXPECT_EQ(r.m.SubmitIndex, 0u);
  EXPECT_EQ(r.m.Rejects, 0);
}

TEST(SettleTest, DifficultyTest) {
  struct Case {
    const char* name;
    std::string hash;
    double job_diff;  // NaN: exactly the share's own difficulty
    bool accepted;
  };
  // The share's own difficulty differs between the coins and cannot stand in the table, so NaN
  // marks it. It must be tested with isnan, as NaN is unequal to itself.
  const double kOwn = std::nan("");
  const std::vector<Case> cases = {
      {"below the job", PlainHash(1), 1e300, false},
      {"equal to the job", PlainHash(1), kOwn, true},
      {"above the job", PlainHash(1), 0, true},
      {"zero hash meets every difficulty", std::string(64, '0'), 1e300, true},
  };
  for (const Coin& c : kCoins) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + k.name);
      Rig r(c);
      // Equality has to be accepted: error 23 is for a share strictly below the job. The 1e300
      // rows show both sides, refused for a plain hash and accepted for a zero hash.
      const double job = std::isnan(k.job_diff) ? DiffOf(c, k.hash) : k.job_diff;
      coin::SubmitResult res = r.Submit(7, k.hash, c.hard_target, job);
      if (k.accepted) {
        EXPECT_TRUE(res.Accepted);
        EXPECT_TRUE(res.Handled);
        EXPECT_EQ(r.wire.Read(), Ack("7"));
        EXPECT_EQ(r.m.Errors.ErrLowDiffs, 0);
      } else {
        ExpectRejected(res);
        EXPECT_EQ(r.wire.Read(), Err("7", 23, "Low difficulty share"));
        EXPECT_EQ(r.m.Errors.ErrLowDiffs, 1);
        EXPECT_EQ(r.m.Errors.ErrOthers, 0);
        EXPECT_TRUE(r.published.empty());
        ExpectUntouched(r);
      }
    }
  }
}

TEST(SettleTest, SameHashIsCreditedOnce) {
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    Rig r(c);
    r.srv.ctx.NetHight = kHeight;  // hashes are kept for the current heights
    EXPECT_TRUE(r.Submit(1, PlainHash(1), kEasyTarget).Accepted);
    ExpectRejected(r.Submit(2, PlainHash(1), kEasyTarget));
    // An acknowledgement that cannot be encoded does not credit the hash.
    ExpectRejected(r.Submit(std::nan(""), PlainHash(2), kEasyTarget));
    EXPECT_TRUE(r.Submit(3, PlainHash(2), kEasyTarget).Accepted);
    // The share with the NaN id leaves no bytes between the other replies, since its error reply
    // would need the same id. It shows only in ErrOthers.
    EXPECT_EQ(r.wire.Read(), Ack("1") + Err("2", 22, "Duplicate share") + Ack("3"));
    EXPECT_EQ(r.m.Errors.ErrDuplicates, 1);
    EXPECT_EQ(r.m.Errors.ErrOthers, 1);
    // Two of the four shares are credited, 8 each, giving 16.
    EXPECT_EQ(r.m.Accepts, 2 * kDifficulty);
    // The duplicate is refused before the publication.
    ASSERT_EQ(r.published.size(), 3u);
    // Three publications come from four shares: hash 1 once, and hash 2 both when its
    // acknowledgement failed and when it was sent again. A failed acknowledgement thus does not
    // take the candidate back.
    EXPECT_EQ(r.published[2].hash, PlainHash(2));
  }
}

TEST(SettleTest, UnusableNetworkTargetIsRefused) {
  struct Case {
    const char* name;
    const char* coin;
    std::optional<std::string> target;
    std::string why;  // in the log line
  };
  const std::vector<Case> cases = {
      {"no target bytes", "nexa", std::nullopt, "job target does not decode to 32 bytes"},
      {"no target bytes", "alph", std::nullopt, "job target does not decode to 32 bytes"},
      {"31 bytes", "nexa", std::string(62, 'f'), "network target: "},
      {"all zero", "alph", std::string(64, '0'), "network target: "},
  };
  for (const Case& k : cases) {
    for (const Coin& c : kCoins) {
      // Each row is meant for one coin, as the two read bytes in different orders and would not
      // reach the same outcome.
      if (std::string(c.name) != k.coin) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + k.name);
      Rig r(c);
      // The job difficulty is 0 here, so the share passes the difficulty test and the refusal can
      // only come from the target, which is why ErrLowDiffs must stay 0.
      ExpectRejected(r.Submit(4, PlainHash(1), k.target));
      EXPECT_EQ(r.wire.Read(), Err("4", 20, "Other/Unknown"));
      EXPECT_EQ(r.m.Errors.ErrOthers, 1);
      EXPECT_EQ(r.m.Errors.ErrLowDiffs, 0);
      EXPECT_TRUE(r.published.empty());
      ExpectUntouched(r);
      // Only the start of the reason is compared. After "network target: " comes further text that
      // this test leaves open.
      const std::string want = R"("share refused":")" + k.why;
      int found = 0;
      for (const std::string& l : r.Log()) {
        if (l.find(want) != std::string::npos && l.find(R"("user":"u1.rig")") != std::string::npos)
          ++found;
      }
      EXPECT_EQ(found, 1);
    }
  }
}

TEST(SettleTest, BlockCandidateTestAndPublication) {
  struct Case {
    const char* name;
    const char* coin;
    std::string hash, target;
    bool candidate;
  };
  // Either comparison alone makes a candidate, so rows isolate each. In the first, the nexa hash
  // is 255 little-endian and beats a target of 2^248 on difficulty, yet big-endian it is 255 *
  // 2^248, above the target. In the second, the hash is 255 big-endian against a target of 256,
  // while its little-endian value gives it a far lower difficulty than the network's.
  const std::vector<Case> cases = {
      // nexa: the difficulties read the hash little-endian, the target
      // big-endian; the second comparison reads both big-endian.
      {"difficulty reaches the network's only", "nexa", Hex32(0, "ff"), Hex32(0, "01"), true},
      {"target not below the hash only", "nexa", Hex32(31, "ff"), Hex32(30, "01"), true},
      {"neither", "nexa", Hex32(31, "ff"), Hex32(31, "01"), false},
      {"target equal to the hash", "nexa", Hex32(31, "ff"), Hex32(31, "ff"), true},
      {"easy target", "nexa", PlainHash(1), kEasyTarget, true},
      // alph: the difficulties read the hash big-endian, the target
      // little-endian.
      {"difficulty equal to the network's only", "alph", Hex32(4, "01"), Hex32(27, "01"), true},
      {"target not below the hash only", "alph", Hex32(30, "01"), Hex32(0, "01"), true},
      {"neither", "alph", Hex32(4, "01"), Hex32(16, "01"), false},
      {"easy target", "alph", PlainHash(1), kEasyTarget, true},
  };
  for (const Case& k : cases) {
    for (const Coin& c : kCoins) {
      if (std::string(c.name) != k.coin) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + k.name);
      Rig r(c);
      const double d_s = DiffOf(c, k.hash), d_n = NetDiffOf(c, k.target);
      const bool by_diff = d_s >= d_n;
      // Compares two numbers as text: with leading zero bytes gone the longer one is larger, so
      // "0100" beats "ff", and at equal length the digits decide. Equality counts as reaching the
      // target.
      const bool by_target = TrimmedHex(k.target).size() > TrimmedHex(k.hash).size() ||
                             (TrimmedHex(k.target).size() == TrimmedHex(k.hash).size() &&
                              TrimmedHex(k.target) >= TrimmedHex(k.hash));
      // Guards the table itself: a row whose numbers do not give the stated outcome stops here,
      // before Settle's answer is judged by it.
      ASSERT_EQ(by_diff || by_target, k.candidate) << "case does not hold what it names";

      coin::SubmitResult res = r.Submit(2, k.hash, k.target);
      EXPECT_TRUE(res.Accepted);
      EXPECT_TRUE(res.Handled);
      EXPECT_EQ(res.Candidate, k.candidate);
      EXPECT_EQ(r.wire.Read(), Ack("2"));
      if (k.candidate) {
        ASSERT_EQ(r.published.size(), 1u);
        EXPECT_EQ(r.published[0].hash, k.hash);
        EXPECT_EQ(r.published[0].subidx, 1);
        EXPECT_EQ(r.published[0].submit_index, 0u);
        EXPECT_TRUE(r.published[0].lock_free);
        EXPECT_EQ(r.srv.ctx.SubIdx.load(), 1);
        EXPECT_EQ(r.m.SubmitIndex, 1u);
        EXPECT_EQ(r.m.Submits, 1);
      } else {
        EXPECT_TRUE(r.published.empty());
        // A share that is no candidate must not use up a number, or the server's numbering would
        // have gaps.
        EXPECT_EQ(r.srv.ctx.SubIdx.load(), 0);
        EXPECT_EQ(r.m.SubmitIndex, 0u);
        EXPECT_EQ(r.m.Submits, 0);
      }
    }
  }
}

// SubIdx is shared by the whole server while SubmitIndex belongs to one miner. Starting from 41,
// the two candidates get 42 and 43, while the miner's count reads 0 and 1 at the publications and
// ends at 2. The plain share between them moves neither.
TEST(SettleTest, CandidatesAreNumberedAcrossTheServer) {
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    Rig r(c);
    r.srv.ctx.SubIdx = 41;  // other miners' candidates
    EXPECT_TRUE(r.Submit(1, PlainHash(1), kEasyTarget).Candidate);
    EXPECT_FALSE(r.Submit(2, PlainHash(2), c.hard_target).Candidate);
    EXPECT_TRUE(r.Submit(3, PlainHash(3), kEasyTarget).Candidate);
    ASSERT_EQ(r.published.size(), 2u);
    EXPECT_EQ(r.published[0].hash, PlainHash(1));
    EXPECT_EQ(r.published[0].subidx, 42);
    EXPECT_EQ(r.published[0].submit_index, 0u);
    EXPECT_EQ(r.published[1].hash, PlainHash(3));
    EXPECT_EQ(r.published[1].subidx, 43);
    EXPECT_EQ(r.published[1].submit_index, 1u);
    EXPECT_EQ(r.m.SubmitIndex, 2u);
    EXPECT_EQ(r.m.Submits, 2);
    EXPECT_EQ(r.wire.Read(), Ack("1") + Ack("2") + Ack("3"));
  }
}

TEST(SettleTest, AcknowledgementBytes) {
  struct Case {
    double id;
    std::string text;
  };
  // Ids are doubles but must come back without a needless fraction. 4294967296 is 2^32 and would
  // be lost in a 32-bit integer, and 1e21 is already written with an exponent.
  const std::vector<Case> cases = {
      {0, "0"}, {3, "3"}, {-2, "-2"}, {1.5, "1.5"}, {1e21, "1e+21"}, {4294967296, "4294967296"},
  };
  for (const Coin& c : kCoins) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + k.text);
      Rig r(c);
      EXPECT_TRUE(r.Plain(k.id).Accepted);
      EXPECT_EQ(r.wire.Read(), Ack(k.text));
    }
  }
}

TEST(SettleTest, AcknowledgementGoesToTheMinerLogToo) {
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    Rig r(c);
    testenv::TempDir dir;
    auto file = coin::MinerLogs().Open(dir.File("miner.log"), utility::LogRotateConfig{});
    ASSERT_TRUE(file);
    r.m.LogR = file;
    r.m.Zlog = std::make_shared<coin::MinerLog>(file);
    r.m.ZlogInit = true;
    EXPECT_TRUE(r.Plain(9).Accepted);
    EXPECT_EQ(r.wire.Read(), Ack("9"));
    // The file is closed and the log registry flushed before reading, so that the line is in the
    // file by then.
    file->Close();
    coin::MinerLogs().Flush();
    const std::string log = dir.Read("miner.log");
    // The acknowledgement's own newline is stored escaped inside the message text, so the file
    // holds just the one line break that ends the entry.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find(R"("message":"{\"result\":true,\"id\":9,\"error\":null}\n"})"),
              std::string::npos)
        << log;
  }
}

TEST(SettleTest, AcknowledgementThatCannotBeEncoded) {
  // A NaN id cannot be written: the share is refused with 20, whose reply
  // cannot be written either; a candidate is already published and counted.
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    Rig r(c);
    ExpectRejected(r.Submit(std::nan(""), PlainHash(1), kEasyTarget));
    EXPECT_EQ(r.wire.Read(), "");
    EXPECT_EQ(r.m.Errors.ErrOthers, 1);
    EXPECT_EQ(r.published.size(), 1u);
    EXPECT_EQ(r.m.SubmitIndex, 1u);
    EXPECT_EQ(r.m.Submits, 1);
    EXPECT_EQ(r.m.Status, "authorized");
    EXPECT_EQ(r.m.Accepts, 0);
    int marshal = 0;
    for (const std::string& l : r.Log()) {
      // With a start position of 0, rfind looks only at the beginning of the line, which makes
      // this a prefix test.
      if (l.rfind(R"({"level":"error","msg":"[server]","Marshal":)", 0) == 0) ++marshal;
    }
    EXPECT_EQ(marshal, 1);
  }
}

// A miner that has its acknowledgement has a share whose row is already in
// the writer's hands, so no crash after the acknowledgement can lose it.
// Shown with a candidate whose pool-block row waits for room in a full
// queue: the acknowledgement is out while the check still runs.
TEST(SettleTest, ShareRowIsHandedOverBeforeTheAcknowledgement) {
  // The steps seen from outside are: the share row goes to the backlog, the acknowledgement goes
  // out, and then the send of the pool-block row blocks. At that point the test can look at the
  // backlog while Settle has not returned.
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    Rig r(c);
    testenv::TempDir dir;
    auto ctx = std::make_shared<db::DbContext>();
    ctx->PoolBlkStats_ch = std::make_shared<utility::Queue<db::PoolBlkStats_db_msg>>(1);
    // Takes the only place in the queue, so Settle's own pool-block row has to wait until the test
    // receives this empty one.
    ASSERT_TRUE(ctx->PoolBlkStats_ch->TrySend(db::PoolBlkStats_db_msg{}));
    ctx->BlkDetailBacklog =
        std::make_shared<db::DetailBacklog>(dir.File(db::kBlkDetailRecoveryFile), nullptr);
    int64_t left = 0;
    std::string err;
    ASSERT_TRUE(ctx->BlkDetailBacklog->Open(&left, &err)) << err;
    r.srv.ctx.DbCtx = ctx;

    const std::string hash = PlainHash(1);
    coin::SubmitResult result;
    // Settle blocks on the full queue, so it needs a thread of its own; on the test's thread the
    // Receive that frees it would never run.
    std::thread check([&] { result = r.Submit(1, hash, kEasyTarget); });
    std::string got;
    // Polls for up to ten seconds, because the reply comes from the other thread at an unknown
    // moment and Read gives an empty text until then.
    for (auto end = Clock::now() + seconds(10); got.empty() && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got = r.wire.Read();
    }
    // These are EXPECT and not ASSERT on purpose: an ASSERT would leave the function with the
    // thread still joinable, and destroying such a std::thread ends the process.
    EXPECT_EQ(got, Ack("1"));
    EXPECT_EQ(ctx->BlkDetailBacklog->Waiting(), 1);

    (void)ctx->PoolBlkStats_ch->Receive();  // room for the candidate's row
    // Has to follow the Receive, or it would wait for ever. The result is written by the other
    // thread, so it may be read only after the join.
    check.join();
    EXPECT_TRUE(result.Accepted);
    EXPECT_TRUE(result.Candidate);
    std::vector<db::BlkDetail_db_msg> rows;
    int64_t unclear = 0;
    ASSERT_TRUE(ctx->BlkDetailBacklog->Next(seconds(1), &rows, &unclear));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Hash, hash);
    EXPECT_EQ(rows[0].SubIdx, 1);
    // Reports the one row taken by Next as finished, so that Stop has nothing left over and
    // returns 0.
    ctx->BlkDetailBacklog->Done(1);
    EXPECT_EQ(ctx->BlkDetailBacklog->Stop(seconds(1), seconds(1)), 0);
    std::optional<db::PoolBlkStats_db_msg> blk = ctx->PoolBlkStats_ch->ReceiveFor(seconds(1));
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk->Hash, hash);
  }
}

TEST(SettleTest, AcceptedShareIsAccountedAtTheMinerDifficulty) {
  struct Case {
    const char* name;
    bool peer_gone;  // the write fails: the share still counts
  };
  for (const Coin& c : kCoins) {
    for (const Case& k : {Case{"peer reads", false}, Case{"peer gone", true}}) {
      SCOPED_TRACE(std::string(c.name) + ": " + k.name);
      Rig r(c);
      if (k.peer_gone) r.wire.ClosePeer();
      const Clock::time_point before = Clock::now();
      // The job asks for the hash's own difficulty; the miner's is counted.
      coin::SubmitResult res = r.Submit(1, PlainHash(1), c.hard_target, DiffOf(c, PlainHash(1)));
      EXPECT_TRUE(res.Accepted);
      EXPECT_FALSE(res.Candidate);
      EXPECT_TRUE(res.Handled);
      // With the peer closed there is no end to read from; the checks that follow are the same for
      // both cases, as a failed write must not cost the miner its credit.
      if (!k.peer_gone) {
        EXPECT_EQ(r.wire.Read(), Ack("1"));
      }
      EXPECT_EQ(r.m.Status, "online");
      EXPECT_EQ(r.m.Accepts, kDifficulty);
      EXPECT_EQ(r.m.M5Accepts, kDifficulty);
      EXPECT_EQ(r.m.Diff.VarDiffOpt.SubmitShares, kDifficulty);
      EXPECT_GE(r.m.LastSubmitime, before);
      // Both fields must carry the same instant, so one share has one time in the hashrate and
      // difficulty bookkeeping.
      EXPECT_EQ(r.m.Diff.VarDiffOpt.LastSubmitTime, r.m.LastSubmitime);
      EXPECT_EQ(r.m.Errors.ErrOthers + r.m.Errors.ErrLowDiffs + r.m.Rejects, 0);
      EXPECT_TRUE(r.Plain(2).Accepted);
      EXPECT_EQ(r.m.Accepts, 2 * kDifficulty);
    }
  }
}

TEST(SettleTest, ShareCountRule) {
  struct Case {
    const char* name;
    int since_last;    // seconds before the share
    int calc_age;      // seconds since LastCalcTime (the period is 300)
    int64_t up, down;  // counts before
    int64_t want_up, want_down;
    double want_next;  // a step ran when positive
  };
  // One share of 8 against a target sum of 240 a period: 8 / 240 * 8.
  const double scaled = std::round(kDifficulty / 240 * kDifficulty * 1000) / 1000;
  // Interval 10: sooner is fast, more than 20 is slow.
  const std::vector<Case> cases = {
      {"fifth fast share", 1, 1, 4, 3, 5, 0, -1},
      {"sixth fast share raises", 1, 1, 5, 0, 0, 0, 2 * kDifficulty},
      {"a share at the interval ends the fast run", 10, 10, 5, 0, 0, 0, -1},
      {"a share between one and two intervals", 15, 15, 3, 3, 0, 0, -1},
      {"fifth slow share", 25, 25, 2, 4, 0, 5, -1},
      {"sixth slow share lowers", 25, 25, 0, 5, 0, 0, kDifficulty / 2},
      {"period not over", 1, 100, 0, 0, 1, 0, -1},
      {"period over", 1, 301, 0, 0, 0, 0, scaled},
      // The raise resets LastCalcTime, so the same share makes no period step.
      {"period over on the sixth fast share", 1, 301, 5, 0, 0, 0, 2 * kDifficulty},
  };
  for (const Coin& c : kCoins) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + k.name);
      Rig r(c);
      const Clock::time_point start = Clock::now();
      // Moving the stored times back makes a share look fast, slow or past the period without
      // waiting. The sum of 240 is 30 shares of 8, one every 10 seconds for 300 seconds, so a lone
      // share gives 0.2667, rounded to 0.267.
      r.m.LastSubmitime = start - seconds(k.since_last);
      r.m.Diff.VarDiffOpt.LastCalcTime = start - seconds(k.calc_age);
      // A fast share adds to Uptimes and clears Downtimes, a slow one does the reverse. The sixth
      // in a row makes the step and clears both: 5 becomes 6, then 0, and the proposal is 16 for
      // fast shares or 4 for slow ones.
      r.m.Diff.VarDiffOpt.Uptimes = k.up;
      r.m.Diff.VarDiffOpt.Downtimes = k.down;
      EXPECT_TRUE(r.Plain().Accepted);
      EXPECT_EQ(r.m.Diff.VarDiffOpt.Uptimes, k.want_up);
      EXPECT_EQ(r.m.Diff.VarDiffOpt.Downtimes, k.want_down);
      EXPECT_EQ(r.m.Diff.DifficultyNext, k.want_next);
      EXPECT_EQ(r.m.Diff.Difficulty, kDifficulty);  // the next notify applies it
      if (k.want_next > 0) {
        EXPECT_GE(r.m.Diff.VarDiffOpt.LastCalcTime, start);
        // The share that triggers a step is added before the step clears the sum, so 0 is left and
        // not 8.
        EXPECT_EQ(r.m.Diff.VarDiffOpt.SubmitShares, 0);
      } else {
        EXPECT_EQ(r.m.Diff.VarDiffOpt.LastCalcTime, start - seconds(k.calc_age));
        EXPECT_EQ(r.m.Diff.VarDiffOpt.SubmitShares, kDifficulty);
      }
    }
  }
}

TEST(SettleTest, KalmanRule) {
  struct Case {
    const char* name;
    int start_age;   // seconds since StartSubmitTime
    int since_last;  // seconds since the previous share
    double min, max;
    double pending;  // DifficultyNext before
    double difficulty;
    double want_next;  // NaN: the estimate
  };
  const double kEst = std::nan("");
  // From a start at 8 with a 10 s aim: a share after 1 s estimates 12
  // (ratio 1.5), one after 1000 s 4 (the half), one after 10000 s 3.9.
  const std::vector<Case> cases = {
      {"young: any estimate", 10, 1, 1, 1e6, -1, kDifficulty, kEst},
      {"old: 1.5 times is not taken", 1000, 1, 1, 1e6, -1, kDifficulty, -1},
      {"old: below the half is taken", 1000, 10000, 1, 1e6, -1, kDifficulty, kEst},
      {"old: the half is taken", 1000, 1000, 1, 1e6, -1, kDifficulty, 4},
      {"clamped to the highest", 10, 1, 1, 9, -1, kDifficulty, 9},
      {"clamped to the lowest", 1000, 10000, 5, 1e6, -1, kDifficulty, 5},
      {"a pending proposal is clamped too", 1000, 1, 1, 1e6, 0.5, kDifficulty, 1},
      {"zero difficulty takes nothing", 10, 1, 1, 1e6, -1, 0, -1},
  };
  for (const Coin& c : kCoins) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + k.name);
      Rig r(c);
      r.SetFilter("kalman");
      const Clock::time_point start = Clock::now();
      r.m.Diff.Difficulty = k.difficulty;
      // The age since the start decides how large a change must be. At 10 seconds the estimate of
      // 12 is proposed; at 1000 seconds 12 is dropped, while 4 and 3.9 are taken because they are
      // at or below half of 8.
      r.m.StartSubmitTime = start - seconds(k.start_age);
      r.m.LastSubmitime = start - seconds(k.since_last);
      r.m.Diff.VarDiffOpt.LastCalcTime = start - seconds(1000);  // the share-count period is over
      r.m.Diff.VarDiffOpt.MinDiff = k.min;
      r.m.Diff.VarDiffOpt.MaxDiff = k.max;
      // One short of the sixth fast share, so if the share-count rule ran as well, the 1-second
      // rows would raise the difficulty and clear this counter.
      r.m.Diff.VarDiffOpt.Uptimes = 5;
      // The clamp also covers a value already waiting: 0.5 becomes 1 in the row whose own estimate
      // of 12 is not taken.
      r.m.Diff.DifficultyNext = k.pending;
      // The estimate for the interval the share really had: between the
      // set-up and the return.
      auto estimate = [&](double since) {
        // A new filter for each call, since an earlier estimate could influence the next. Its
        // range of 1 to 1e6 is wide enough to leave these estimates unclamped.
        diff::KalmanVarDiff probe;
        probe.Init(kDifficulty, 1, 1e6, 10);
        return probe.Handler(k.difficulty, since).Diff;
      };
      EXPECT_TRUE(r.Plain().Accepted);
      const double late =
          k.since_last + std::chrono::duration<double>(Clock::now() - start).count();
      if (std::isnan(k.want_next)) {
        // Settle reads the clock somewhere between the two intervals, so its estimate lies between
        // theirs. Taking min and max avoids assuming which of them is larger.
        EXPECT_GE(r.m.Diff.DifficultyNext, std::min(estimate(k.since_last), estimate(late)));
        EXPECT_LE(r.m.Diff.DifficultyNext, std::max(estimate(k.since_last), estimate(late)));
      } else {
        EXPECT_EQ(r.m.Diff.DifficultyNext, k.want_next);
      }
      // Nothing of the share-count rule runs.
      EXPECT_EQ(r.m.Diff.VarDiffOpt.Uptimes, 5);
      EXPECT_EQ(r.m.Diff.VarDiffOpt.LastCalcTime, start - seconds(1000));
      EXPECT_EQ(r.m.Diff.VarDiffOpt.SubmitShares, k.difficulty);
      EXPECT_GE(r.m.Diff.VarDiffOpt.LastSubmitTime, start);
    }
  }
}

class SettleDiffLogTest : public coin::difflogtest::DiffLogFixture {};

TEST_F(SettleDiffLogTest, KalmanRowsWhenDebugging) {
  coin::Init_diff_db();
  for (const Coin& c : kCoins) {
    for (bool dbg : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dbg ? ": dbg" : ": no dbg"));
      // The rows of earlier rounds stay in the same database, so each round counts from what was
      // there before.
      const size_t before = coin::difflogtest::ReadRows(DbPath()).size();
      Rig r(c);
      r.SetFilter("kalman", dbg);
      r.m.LastSubmitime = Clock::now() - seconds(2);
      EXPECT_TRUE(r.Plain().Accepted);
      std::vector<coin::difflogtest::Row> rows = coin::difflogtest::ReadRows(DbPath());
      // Has to be an ASSERT, as rows.back() below needs at least one row.
      ASSERT_EQ(rows.size(), before + (dbg ? 1 : 0));
      if (!dbg) continue;
      const coin::difflogtest::Row& row = rows.back();
      // The row holds the interval the share had; the estimate follows from it.
      diff::KalmanVarDiff probe;
      probe.Init(kDifficulty, 1, 1e6, 10);
      const diff::KalmanEstimate est = probe.Handler(kDifficulty, row.interval);
      EXPECT_EQ(row.user, "u1");
      EXPECT_EQ(row.miner, "rig");
      EXPECT_EQ(row.minerid, "0");
      EXPECT_EQ(row.diff, kDifficulty);
      EXPECT_EQ(row.next, est.Diff);
      EXPECT_EQ(row.kp, est.P);
      EXPECT_NEAR(row.interval, 2, 0.5);
      EXPECT_DOUBLE_EQ(row.mhs, kDifficulty * row.interval);
      // The estimated rate uses the 10-second aim given to Init, while the measured one above uses
      // the interval the share really had.
      EXPECT_EQ(row.mhs_est, 10 * est.Diff);
    }
  }
}

TEST(SettleTest, Hashrates) {
  struct Case {
    const char* name;
    int start_age, m5_age;  // seconds since StartSubmitTime and M5SubmitTime
    bool closes;            // the 300 s window
  };
  const double k = kHashesPerShare;
  const std::vector<Case> cases = {
      {"first second counts as one", 0, 0, false},
      {"window still open", 100, 299, false},
      {"window closes with its last share", 400, 300, true},
      {"window long over", 1000, 900, true},
  };
  for (const Coin& c : kCoins) {
    for (const Case& w : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + w.name);
      Rig r(c);
      const Clock::time_point start = Clock::now();
      r.m.StartSubmitTime = start - seconds(w.start_age);
      r.m.M5SubmitTime = start - seconds(w.m5_age);
      // Gives the window earlier credit, so the closing share can be seen to count in it: 16 + 8 =
      // 24.
      r.m.M5Accepts = 16;
      r.m.M5Hashrate = 123;
      EXPECT_TRUE(r.Plain().Accepted);
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (w.start_age == 0) {
        // Less than a second since the start is counted as one full second, which avoids a
        // division by almost nothing. Eight difficulty-1 shares then give about 34359.7 MH/s.
        EXPECT_EQ(r.m.AverageHashrate, kDifficulty * k / 1e6);
      } else {
        // The real age is at least start_age and at most start_age plus the time the call took, so
        // the rate lies between these two quotients.
        EXPECT_LE(r.m.AverageHashrate, kDifficulty * k / w.start_age / 1e6);
        EXPECT_GE(r.m.AverageHashrate, kDifficulty * k / (w.start_age + elapsed) / 1e6);
      }
      int l9 = 0;
      for (const std::string& l : r.Log()) {
        if (l.find(R"("msg":"[server]","Accepts":)") != std::string::npos) ++l9;
      }
      if (w.closes) {
        EXPECT_EQ(r.m.M5Accepts, 0);
        EXPECT_GE(r.m.M5SubmitTime, start);
        // For the 300-second row this is 24 * 4294967295 / 300 / 1e6, about 343.6 MH/s. Leaving
        // out the closing share would give only two thirds of it and fail the lower bound.
        EXPECT_LE(r.m.M5Hashrate, k * (16 + kDifficulty) / w.m5_age / 1e6);
        EXPECT_GE(r.m.M5Hashrate, k * (16 + kDifficulty) / (w.m5_age + elapsed) / 1e6);
        EXPECT_EQ(l9, 1);
      } else {
        EXPECT_EQ(r.m.M5Accepts, 16 + kDifficulty);
        EXPECT_EQ(r.m.M5SubmitTime, start - seconds(w.m5_age));
        // The rate is renewed only when a window closes, so the old value of 123 must survive an
        // open one.
        EXPECT_EQ(r.m.M5Hashrate, 123);
        EXPECT_EQ(l9, 0);
      }
    }
  }
}

// The server log of one accepted candidate, line for line.
TEST(SettleTest, LogLinesOfACandidate) {
  using utility::LogLevel;
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    Rig r(c);
    r.m.ServerTarget = utility::BigInt::FromBytesBE(utility::HexDecode("00ffff").bytes);
    // The window is over by now, so the share closes it and the two lines about the hashrate
    // appear.
    r.m.M5SubmitTime = Clock::now() - seconds(400);
    const std::string hash = Hex32(31, "ff");
    const std::string target = Hex32(30, "01");
    EXPECT_TRUE(r.Submit(5, hash, target).Candidate);
    const double d_s = DiffOf(c, hash), d_n = NetDiffOf(c, target);
    // Order and number of lines count. The target 0100 is above the hash ff, hence cmp 1, and
    // ServerTarget 00ffff loses its zero byte. The window's credit is logged twice, as 8 before
    // the reset and as 0 after it.
    const std::vector<std::string> want = {
        r.Line(LogLevel::Debug, {{"hash in", "abcdef"}}),
        r.Line(LogLevel::Debug, {{"calc_hash", hash}}),
        r.Line(LogLevel::Warn,
               {{"user", "u1.rig"}, {"target diff", kDifficulty}, {"submit diff", d_s}}),
        r.Line(LogLevel::Info,
               {{"calc_diff", d_s}, {"miner.Difficulty", kDifficulty}, {"server_diff", d_n}}),
        r.Line(
            LogLevel::Debug,
            {{"submit_target", "ff"}, {"network_target", "0100"}, {"target", "ffff"}, {"cmp", 1}}),
        r.Line(LogLevel::Debug, {{"tx", Ack("5")}}),
        r.Line(LogLevel::Info, {{"Accepts", kDifficulty},
                                {"M5Accepts", kDifficulty},
                                {"M5Hashrate(MH/S)", r.m.M5Hashrate}}),
        r.Line(LogLevel::Warn, {{"M5Accepts", 0.0}, {"M5Hashrate(MH/S)", r.m.M5Hashrate}}),
    };
    EXPECT_EQ(r.Log(), want);
  }
}

// The statistics rows of accepted shares, read back from the databases.
class SettleRowsTest : public db::testing::DbTest {};

TEST_F(SettleRowsTest, CandidateAndShareRows) {
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    auto ctx = Init(c.name);
    ASSERT_TRUE(ctx);
    for (std::string_view kind : db::kTableKinds) ASSERT_FALSE(db::CreateTable(*ctx, kind, c.name));
    Rig r(c);
    r.srv.ctx.DbCtx = ctx;
    r.srv.ctx.RefDifficulty = 1;
    r.m.Rejects = 3;
    // The pool-block row carries the miner's totals with this candidate included, so 40 becomes 48
    // while the 3 rejects stay.
    r.m.Accepts = 40;
    const std::string hash = PlainHash(1), plain = PlainHash(2);
    EXPECT_TRUE(r.Submit(1, hash, kEasyTarget).Candidate);
    r.m.Diff.Difficulty = 16;  // the notify moved it on
    r.nonce = "0a0b";
    EXPECT_FALSE(r.Submit(2, plain, c.hard_target).Candidate);

    const std::string table = std::string(c.name) + "_";
    std::vector<std::string> blk, detail;
    // The rows are written in the background, so the test polls for up to five seconds, until the
    // block row and both share rows are there.
    for (int i = 0; i < 250 && (blk.empty() || detail.size() < 2); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      blk = Column(pool_,
                   "SELECT CONCAT_WS('|', height, hash, pow, net_target, submit, success, "
                   "accepts, rejects, reward, fee, nonce, subidx) FROM " +
                       table + "pool_blkstats ORDER BY id");
      detail = Column(shares_,
                      "SELECT CONCAT_WS('|', height, hash, user, miner, refindex, "
                      "success, miner_diff, pool_diff, nonce, subidx) FROM " +
                          table + "blk_detail ORDER BY id");
    }
    EXPECT_EQ(blk,
              std::vector<std::string>{"100|" + hash + "|" + hash + "|" + kEasyTarget +
                                       "|y|0|48.000000|3.000000|0.000000|0.000000|00ff00ff|1"});
    // The candidate's share row has its number, 1, and the plain share has -1. Each row keeps the
    // difficulty and the nonce of its own moment, 8 and then 16, although the miner changed in
    // between.
    EXPECT_EQ(detail, (std::vector<std::string>{
                          "100|" + hash + "|u1|rig|0|0|8.000000|1.000000|00ff00ff|1",
                          "100|" + plain + "|u1|rig|0|0|16.000000|1.000000|0a0b|-1"}));
    Finish(*ctx);
  }
}

// alph pads the network target of the pool-block row to 64 digits.
TEST_F(SettleRowsTest, AlphPadsTheNetworkTarget) {
  for (const Coin& c : kCoins) {
    SCOPED_TRACE(c.name);
    auto ctx = Init(c.name);
    ASSERT_TRUE(ctx);
    ASSERT_FALSE(db::CreateTable(*ctx, "pool_blkstats", c.name));
    ASSERT_FALSE(db::CreateTable(*ctx, "blk_detail", c.name));
    Rig r(c);
    r.srv.ctx.DbCtx = ctx;
    // Two leading zero bytes.
    const std::string target = Hex32(2, "ff");
    // The hash is 1 read big-endian and so lies below the target, which makes it a candidate for
    // both coins and brings the pool-block row about.
    EXPECT_TRUE(r.Submit(1, std::string(62, '0') + "01", target).Candidate);
    std::vector<std::string> net;
    for (int i = 0; i < 250 && net.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      net = Column(pool_, "SELECT net_target FROM " + std::string(c.name) + "_pool_blkstats");
    }
    const std::string trimmed = TrimmedHex(target);
    // The target without its two zero bytes has 60 digits, so padding puts four zeros back, while
    // nexa keeps the short text.
    EXPECT_EQ(net, std::vector<std::string>{c.pad ? std::string(64 - trimmed.size(), '0') + trimmed
                                                  : trimmed});
    Finish(*ctx);
  }
}

}  // namespace
}  // namespace share
