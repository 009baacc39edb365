/*
 * Drives the send helpers over a real loopback connection and compares three outputs: the bytes
 * the peer receives, the per-miner log and the server log. Each test that sends builds its own
 * Harness, opens the per-miner log if it needs one, calls a helper and then reads these outputs
 * back. Failures are provoked by resetting the peer, closing the server end, letting the peer
 * stall, or limiting memory. The remaining tests check pure functions that build an extranonce
 * line, turn a text into a difficulty or format a number.
 */
#include "internal/stratum/send.h"

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/stratum/errors.h"
#include "internal/stratum/stratum_testutil.h"
#include "internal/utility/address_limit_testutil.h"
#include "internal/utility/json.h"
#include "internal/utility/target.h"

namespace stratum {
namespace {

using namespace std::chrono_literals;
using testutil::Harness;

// Matches pattern, where '9' stands for any digit and '?' for any byte.
bool Shaped(const std::string& s, const std::string& pattern) {
  // With equal sizes the loop can index pattern by i, and a text with anything extra at its end is
  // refused.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The conditional splits the whole test: under '9' the byte must be a digit, otherwise it must
    // equal the pattern's byte unless that is '?'. A literal 9 therefore cannot be demanded.
    if (pattern[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : pattern[i] != '?' && pattern[i] != s[i]) {
      return false;
    }
  }
  return true;
}

bool IsRfc3339(const std::string& t) {
  // The '?' stands where a zone offset has its sign, as in +02:00. Both forms end the seconds
  // after two digits, so a time with fractions is refused.
  return Shaped(t, "9999-99-99T99:99:99Z") || Shaped(t, "9999-99-99T99:99:99?99:99");
}

// The messages of the per-miner log lines, checking the lines' form.
std::vector<std::string> MinerMessages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    utility::json::Value v;
    EXPECT_TRUE(utility::json::Parse(line, v)) << line;
    // A search from the right that starts at 0 can match only at 0, so this is a prefix test. It
    // pins the order of the keys, which the parsed value no longer shows.
    EXPECT_EQ(line.rfind(R"({"level":"info","time":")", 0), 0u) << line;
    EXPECT_TRUE(IsRfc3339(v["time"].get<std::string>())) << line;
    // The message holds the sent line with its newline, so the expected texts in the tests end in
    // one too.
    out.push_back(v["message"].get<std::string>());
  }
  return out;
}

// Makes the peer reset the connection and waits until the server end has
// seen it, so the next write fails at once.
void ResetPeer(Harness& h) {
  // Lingering switched on with a time of 0 makes close drop the connection with a reset instead of
  // the usual orderly end.
  linger l{1, 0};
  ::setsockopt(h.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(h.peer);
  // The Harness destructor closes peer only when it is not negative, so this keeps the descriptor
  // from being closed twice.
  h.peer = -1;
  // A reset makes the server's socket ready for poll, so a result of 1 shows that it has arrived.
  pollfd p{h.conn->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
}

TEST(ConnTx, WritesTheBytesAndClosesOnFailure) {
  Harness h;
  std::string err;
  EXPECT_TRUE(Conn_tx(h.conn.get(), "abc\n", &err));
  EXPECT_EQ(h.Lines(1), "abc\n");
  EXPECT_FALSE(h.conn->closed());

  // A null connection is an ordinary failure with its own text, not a crash.
  EXPECT_FALSE(Conn_tx(nullptr, "x\n", &err));
  EXPECT_EQ(err, "no connection");

  // A peer that is gone: the write fails without SIGPIPE, the error is the
  // write's, and the connection is closed.
  ResetPeer(h);
  bool ok = true;
  // The loop ends at the first failed write, so err still holds that write's error and not the one
  // a later call on the closed connection would give.
  for (int i = 0; i < 10 && ok; ++i) ok = Conn_tx(h.conn.get(), "line\n", &err);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.empty());
  EXPECT_NE(err, "use of closed network connection");
  EXPECT_TRUE(h.conn->closed());
}

// A peer that stopped reading: lines wait in its connection until they
// would pass its bound; that write fails and closes the connection, whose
// reason the connection task will tell; later writes fail as on any closed
// connection.
TEST(SendLine, StalledPeerIsClosedPastItsBound) {
  Harness h;
  h.OpenMinerLog();
  // Before any failed send there is no reason to tell, and the text is empty.
  EXPECT_EQ(SendCloseText(*h.conn), "");
  std::string err;
  const std::string line(100000, 'x');
  size_t taken = 0;
  {
    // SendLine is called with TxLock held. The block ends before Handle_exception below, which is
    // called without it.
    utility::MutexLock lk(&h.miner->TxLock);
    bool ok = true;
    // The peer never reads in this test. The limit of 1000 lines, 100 MB in all, ends the loop
    // even if no write is refused, and ok then fails the test.
    for (int i = 0; i < 1000 && ok; ++i) {
      ok = SendLine(*h.miner, line, &err);
      taken += ok ? line.size() : 0;
    }
    EXPECT_FALSE(ok);
  }
  // The refused line of 100000 bytes would have passed the bound, so at least the bound less one
  // line was taken before it. The sum may be larger, as the kernel's socket buffers take bytes as
  // well.
  EXPECT_GE(taken, utility::TcpConn::kMaxWaitingBytes - line.size());
  EXPECT_EQ(err, utility::TcpConn::kSendBufferFull);
  EXPECT_TRUE(h.conn->closed());
  EXPECT_EQ(SendCloseText(*h.conn), "send buffer full, connection closed");
  // Later writes report only that the connection is closed. The first cause stays readable through
  // SendCloseText.
  EXPECT_FALSE(Conn_tx(h.conn.get(), "late\n", &err));
  EXPECT_EQ(err, "use of closed network connection");
  Handle_exception(*h.miner, 1, ErrJobNotFound);
  EXPECT_NE(h.ServerLog().find(R"("fail to handle_exception":"use of closed network connection")"),
            std::string::npos);
  // Neither the lines passed to SendLine nor the reply that failed left anything in the per-miner
  // log.
  EXPECT_EQ(h.MinerLogText(), "");
}

// A line that must wait when no memory is left for it closes the
// connection, whose reason the connection task will tell.
TEST(SendLine, NoMemoryForTheWaitingLineClosesWithItsReason) {
  Harness h;
  // Built before the limit applies, so the 8 MiB of the text itself do not use up the 1 MiB of
  // room.
  const std::string line(8u << 20, 'n');
  std::string err;
  bool ok = true;
  {
    utility::MutexLock lk(&h.miner->TxLock);
    // Declared inside the block so that the limit is lifted before the checks below, which may
    // need memory of their own.
    utility::testutil::AddressLimit limit(1u << 20);
    ASSERT_TRUE(limit.ok());
    ok = SendLine(*h.miner, line, &err);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, utility::TcpConn::kSendNoMemory);
  EXPECT_TRUE(h.conn->closed());
  EXPECT_EQ(SendCloseText(*h.conn), "no memory for the send buffer, connection closed");
}

TEST(HandleException, SendsTheReplyAndItsPerMinerLine) {
  Harness h;
  h.OpenMinerLog();
  Handle_exception(*h.miner, 3, ErrJobStaled);
  // Two edge cases in one reply: an id of 1e21 is written with an exponent, and code 35 has null
  // where 34 has its text.
  Handle_exception(*h.miner, 1e21, 35);
  const std::string want =
      R"({"id":3,"result":null,"error":[34,"Job staled",null]})"
      "\n"
      R"({"id":1e+21,"result":null,"error":[35,null,null]})"
      "\n";
  EXPECT_EQ(h.Lines(2), want);
  EXPECT_EQ(MinerMessages(h.MinerLogText()),
            (std::vector<std::string>{R"({"id":3,"result":null,"error":[34,"Job staled",null]})"
                                      "\n",
                                      R"({"id":1e+21,"result":null,"error":[35,null,null]})"
                                      "\n"}));
}

// OpenMinerLog is not called, so the miner has no log to write to and the reply must go out all
// the same. The id 0 must appear as 0, not as null.
TEST(HandleException, WithoutPerMinerLogOnlySends) {
  Harness h;
  Handle_exception(*h.miner, 0, ErrIllegalParams);
  EXPECT_EQ(h.Lines(1), R"({"id":0,"result":null,"error":[27,"Illegal params",null]})"
                        "\n");
}

TEST(HandleException, FailedWriteLogsAtDebugAndWritesNoPerMinerLine) {
  Harness h;
  h.OpenMinerLog();
  ResetPeer(h);
  // The first write after a reset may still be taken by the kernel; the
  // one that fails must add no per-miner line.
  for (int i = 0; i < 10 && !h.conn->closed(); ++i) {
    // Taken anew for each try, because a write that the kernel still accepts may add its line.
    // Only the try that closes the connection must leave the log as it was.
    const std::string before = h.MinerLogText();
    Handle_exception(*h.miner, 1, ErrDuplicateShare);
    if (h.conn->closed()) {
      EXPECT_EQ(h.MinerLogText(), before);
    }
  }
  EXPECT_TRUE(h.conn->closed());
  const std::string log = h.ServerLog();
  EXPECT_NE(log.find(R"({"level":"debug")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"[server]","fail to handle_exception":")"), std::string::npos) << log;

  // Once closed, every reply fails and adds no per-miner line.
  const std::string before = h.MinerLogText();
  Handle_exception(*h.miner, 2, ErrDuplicateShare);
  EXPECT_EQ(h.MinerLogText(), before);
}

// JSON has no form for NaN, so the reply fails while it is being encoded. No write is tried, which
// is why the connection stays open.
TEST(HandleException, NonFiniteIdSendsNothing) {
  Harness h;
  h.OpenMinerLog();
  Handle_exception(*h.miner, std::numeric_limits<double>::quiet_NaN(), ErrOtherUnknown);
  // Silence can only be shown by waiting, here for the default 200 ms.
  EXPECT_EQ(h.Receive(), "");
  EXPECT_FALSE(h.conn->closed());
  EXPECT_NE(h.ServerLog().find(R"("fail to handle_exception":"json: unsupported value: NaN")"),
            std::string::npos);
  EXPECT_EQ(h.MinerLogText(), "");
}

// The two difficulties lie on either side of the switch to exponents: 0.0000005 is sent as 5e-7,
// while 0.000001 keeps its plain digits. An id with a fraction, 2.5, comes back unchanged.
TEST(SendHelpers, DifficultyAndExtranonceLines) {
  Harness h;
  h.OpenMinerLog();
  h.miner->Diff.Difficulty = 0.0000005;
  Set_difficulty(*h.miner);
  h.miner->Diff.Difficulty = 0.000001;
  Set_difficulty_nexa(*h.miner);
  Handle_extranonce(*h.miner, 2.5);
  const std::vector<std::string> want = {
      R"({"id":null,"method":"mining.set_difficulty","params":[5e-7]})"
      "\n",
      R"({"jsonrpc":"2.0","method":"mining.set_difficulty","params":[0.000001],"id":null})"
      "\n",
      R"({"id":2.5,"jsonrpc":"2.0","result":true})"
      "\n",
  };
  EXPECT_EQ(h.Lines(3), want[0] + want[1] + want[2]);
  EXPECT_EQ(MinerMessages(h.MinerLogText()), want);
}

TEST(SendHelpers, NonFiniteDifficultySendsNothingAndLogsMarshal) {
  Harness h;
  h.OpenMinerLog();
  // Both helpers have the same signature, so one loop over their addresses covers them.
  for (auto send : {&Set_difficulty, &Set_difficulty_nexa}) {
    h.miner->Diff.Difficulty = std::numeric_limits<double>::infinity();
    send(*h.miner);
  }
  EXPECT_EQ(h.Receive(), "");
  // A line that could not be encoded does not reach the per-miner log, unlike an encoded line
  // whose write fails, as the next test shows.
  EXPECT_EQ(h.MinerLogText(), "");
  const std::string log = h.ServerLog();
  EXPECT_NE(log.find(R"({"level":"error")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("Marshal":"json: unsupported value: +Inf")"), std::string::npos) << log;
}

// These helpers differ from Handle_exception, which adds its per-miner line only after a write
// that succeeded.
TEST(SendHelpers, DifficultyLineGoesToThePerMinerLogEvenWhenTheWriteFails) {
  Harness h;
  h.OpenMinerLog();
  h.conn->Close();
  Set_difficulty(*h.miner);
  Handle_extranonce(*h.miner, 4);
  EXPECT_EQ(MinerMessages(h.MinerLogText()),
            (std::vector<std::string>{
                R"({"id":null,"method":"mining.set_difficulty","params":[1024]})"
                "\n",
                R"({"id":4,"jsonrpc":"2.0","result":true})"
                "\n"}));
}

TEST(SendHelpers, ReconnectMessage) {
  Harness h;
  h.OpenMinerLog();
  EXPECT_TRUE(Send_reconnect_msg(*h.miner));
  EXPECT_EQ(h.Lines(1), R"({"id":null,"method":"client.reconnect","params":null})"
                        "\n");
  EXPECT_EQ(h.MinerLogText(), "");  // never in the per-miner log

  // Closing the server's own end makes the next write fail at once, with no need for several tries
  // as after a reset.
  h.conn->Close();
  EXPECT_FALSE(Send_reconnect_msg(*h.miner));
  // The user and miner in the record are the names that Harness gives its miner.
  EXPECT_NE(h.ServerLog().find(
                R"("failed to Send_reconnect_msg":"use of closed network connection","user":"abc","miner":"rig1")"),
            std::string::npos)
      << h.ServerLog();
}

// The number is padded to four hex digits: 10 gives 000a, and 65535, the largest that fits, gives
// ffff.
TEST(AlphExtranonce, LineForADraw) {
  EXPECT_EQ(AlphExtranonceLine(10), R"({"id":null,"method":"mining.set_extranonce","params":["000a"]})"
                                    "\n");
  EXPECT_EQ(AlphExtranonceLine(0), R"({"id":null,"method":"mining.set_extranonce","params":["0000"]})"
                                   "\n");
  EXPECT_EQ(AlphExtranonceLine(65535),
            R"({"id":null,"method":"mining.set_extranonce","params":["ffff"]})"
            "\n");
}

TEST(AlphExtranonce, DrawsFourLowerCaseHexDigits) {
  const std::string head = R"({"id":null,"method":"mining.set_extranonce","params":[")";
  const std::string tail = "\"]}\n";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string line = AlphSetExtranonce();
    // Checked first and fatally, since the substr calls below rely on the line being long enough.
    ASSERT_EQ(line.size(), head.size() + 4 + tail.size()) << line;
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(head.size() + 4), tail);
    for (char ch : line.substr(head.size(), 4)) {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << line;
    }
    seen.insert(line);
  }
  // Draws may repeat among the 65536 possible values, so the test asks only that 64 of them are
  // not all the same.
  EXPECT_GT(seen.size(), 1u);
}

TEST(SubmitHashrate, SetsTheDifficultyOnlyWithinTheBounds) {
  // 32 bytes of text read as a little-endian number; the high bytes are
  // small so the difficulty lands in a usable range.
  std::string text(27, 'x');
  // The last bytes are the most significant, so five zero bytes after 27 others keep the number
  // below 2^216.
  text.append(5, '\0');
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), 32);
  const double d = utility::Target2Diff(bytes).value;
  ASSERT_TRUE(std::isfinite(d) && d > 0);
  // Exact equality is right for these doubles, as both sides come from the same calculation on the
  // same bytes.
  EXPECT_EQ(alphExtractAndConvertDiff(text), d);
  EXPECT_EQ(alphExtractAndConvertDiff(text + "tail"), d);  // only 32 bytes count
  EXPECT_EQ(alphExtractAndConvertDiff("0"), std::nullopt);
  // Four hex digits are just four bytes here, too few for the 32 that a difficulty needs.
  EXPECT_EQ(alphExtractAndConvertDiff("12ab"), std::nullopt);

  struct Case {
    const char* name;
    std::string text;
    double min, max;
    double want;
  };
  // A want of 7 means that the difficulty set before the call stays. The last two cases have
  // bounds from 0 to 1e300, so only the text itself can be what is refused.
  const std::vector<Case> cases = {
      {"inside", text, d / 2, d * 2, d},
      {"both bounds inclusive", text, d, d, d},
      {"above max", text, d / 4, d / 2, 7},
      {"below min", text, d * 2, d * 4, 7},
      {"zero text", "0", 0, 1e300, 7},
      {"short text", "ffff", 0, 1e300, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.config->Diff.DiffMin = c.min;
    h.config->Diff.DiffMax = c.max;
    h.miner->Diff.Difficulty = 7;
    // No case yields -1, so finding it afterwards shows that DifficultyNext was left alone.
    h.miner->Diff.DifficultyNext = -1;
    Handle_submitHashrate(*h.miner, c.text);
    EXPECT_EQ(h.miner->Diff.Difficulty, c.want);
    EXPECT_EQ(h.miner->Diff.DifficultyNext, -1);
    EXPECT_EQ(h.Receive(100ms), "");  // never a reply
  }
}

TEST(DefaultText, ShortestDigitsWithExponentOutsideTheUsualRange) {
  // Plain digits hold from 0.0001 to 123456 in this table, and exponents appear at 1e6 and at
  // 0.00001. They have at least two digits, so 5e-7 reads 5e-07 here but 5e-7 in the JSON lines.
  const std::pair<double, const char*> cases[] = {
      {1024, "1024"},       {0.5, "0.5"},         {0, "0"},
      {123456, "123456"},   {1e6, "1e+06"},       {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},   {5e-7, "5e-07"},
      {-2.5, "-2.5"},       {1e21, "1e+21"},      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(DefaultText(v), text) << text;
}

}  // namespace
}  // namespace stratum
