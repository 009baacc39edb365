// A share end to end, for both coins: the real server program, a real
// miner connection, the job bus on one side and the block bus and the
// database on the other. The jobs carry an all-ones network target and the
// miners a tiny difficulty, so every hash is a share and a block candidate.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/alph/pow.h"
#include "internal/utility/hex.h"
#include "tests/support/server_fixture.h"
#include "tests/support/stratum_client.h"

namespace {

using namespace std::chrono_literals;
using testenv::ServerFixture;
using testenv::ServerOptions;
using testenv::StratumConn;

const std::string kAllOnes(64, 'f');  // a network target every hash meets
// Low enough that any hash meets it for either coin (the smallest hash
// difficulty is about 2^-32).
const std::string kTinyDiff = "1e-12";

std::string Ack(int id) {
  return "{\"result\":true,\"id\":" + std::to_string(id) + ",\"error\":null}\n";
}

// The 16 hex digits a candidate payload ends with: the job height and the
// miner's earlier candidates, each as 4 little-endian bytes.
std::string HeightAndIndex(uint32_t height, uint32_t index) {
  char b[17];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x%02x%02x%02x%02x", height & 0xff,
                (height >> 8) & 0xff, (height >> 16) & 0xff, height >> 24, index & 0xff,
                (index >> 8) & 0xff, (index >> 16) & 0xff, index >> 24);
  return b;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The text of a JSON string member, found by plain search ("" if absent).
std::string Member(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = json.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  size_t end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

// A "nexa" job with an all-ones network target.
std::string NexaJob(int id, const std::string& header, uint32_t height) {
  return "{\"header\":\"" + header + "\",\"nBits\":\"1d00ffff\",\"id\":" + std::to_string(id) +
         ",\"timestamp\":1700000000,\"target\":\"" + kAllOnes +
         "\",\"height\":" + std::to_string(height) + ",\"extranonce2_size\":4}";
}

// Rows of statement, polled until there are some or timeout passes (the
// database writers run on their own pace).
std::vector<std::string> PollRows(const ServerFixture& f, const std::string& db,
                                  const std::string& statement, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> rows = f.Sql(db, statement);
    if (!rows.empty() || std::chrono::steady_clock::now() > until) return rows;
    std::this_thread::sleep_for(200ms);
  }
}

// A running server for coin whose miners start at a tiny difficulty, with
// its first job taken.
class Pool {
 public:
  Pool(const std::string& coin, const std::string& start_diff) : coin_(coin) {
    ServerOptions o;
    o.binary = POOL_SERVER_BIN;
    o.coin = coin;
    o.log_level = "debug";
    f_ = std::make_unique<ServerFixture>(o);
    std::string conf = f_->DefaultServerConf();
    Replace(conf, "\"start_diff\":", ",", start_diff);
    Replace(conf, "\"diff_min\":", ",", start_diff);
    f_->WriteServerConf(conf);
  }

  ~Pool() {
    if (f_->Running()) {
      f_->Signal(SIGTERM);
      f_->Wait(30s);
    }
    std::string err = f_->RawStderr();
    for (const char* s : {"AddressSanitizer", "runtime error", "LeakSanitizer"})
      EXPECT_EQ(err.find(s), std::string::npos) << err;
  }

  // Starts the program, hands it job and returns a connection to its
  // listener once the listener answers like this server.
  std::unique_ptr<StratumConn> Start(const std::string& job) {
    if (!f_->Start() || !f_->WaitSubscribed(30s)) return nullptr;
    if (!f_->Publish({"job" + coin_, job})) return nullptr;
    if (!f_->WaitStderr("StartServer receive job! start", 20s)) return nullptr;
    // The block subscriber reconnects on its own pace once the publisher
    // is bound; a candidate published before that is dropped.
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 200 && f_->Running(); i++) {
      std::string err;
      if (auto c = StratumConn::Connect(f_->listen_port(), &err)) {
        if (c->Send("{\"id\":1,\"method\":\"mining.extranonce.subscribe\"}\n") &&
            c->ReadLine(10s).value_or("") == "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n")
          return c;
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  // Another connection to the running listener.
  std::unique_ptr<StratumConn> Connect() {
    std::string err;
    auto c = StratumConn::Connect(f_->listen_port(), &err);
    EXPECT_TRUE(c) << err;
    return c;
  }

  ServerFixture& fixture() { return *f_; }
  std::string Log() const { return f_->ModuleLog("server"); }

 private:
  // Replaces the value after key (up to end) with value.
  static void Replace(std::string& conf, const std::string& key, const std::string& end,
                      const std::string& value) {
    size_t at = conf.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    at += key.size();
    size_t stop = conf.find(end, at);
    ASSERT_NE(stop, std::string::npos) << key;
    conf.replace(at, stop - at, value);
  }

  std::string coin_;
  std::unique_ptr<ServerFixture> f_;
};

// "nexa": a standard miner subscribes, authorizes, gets the difficulty and
// the job, and its share is acknowledged, published as a block candidate
// and recorded.
TEST(ShareE2E, NexaShareBecomesCandidate) {
  const uint32_t height = 0x00012345;
  const std::string header = std::string(62, '1') + "ab";  // 32 bytes
  const std::string nonce = "00112233445566778899aabbccddeeff";  // 16 bytes
  const std::string job = NexaJob(7, header, height);
  Pool p("nexa", kTinyDiff);
  auto c = p.Start(job);
  ASSERT_TRUE(c) << p.fixture().RawStderr();

  ASSERT_TRUE(c->Send("{\"id\":2,\"method\":\"mining.subscribe\",\"params\":[\"cpuminer/2.5\"]}\n"));
  std::string l = c->ReadLine(10s).value_or("none");
  EXPECT_EQ(l.rfind("{\"result\":[null,\"", 0), 0u) << l;
  // Extranonce2 size 8: the server's job had reached the miner record.
  EXPECT_TRUE(EndsWith(l, "\",8],\"id\":2,\"error\":null}\n")) << l;

  ASSERT_TRUE(c->Send("{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"x\"]}\n"));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), "{\"result\":true,\"id\":3,\"error\":null}\n");
  EXPECT_EQ(c->ReadLine(10s).value_or("none"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[" + kTinyDiff +
                "],\"id\":null}\n");
  EXPECT_EQ(c->ReadLine(10s).value_or("none"),
            "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"00000000\",\"" + header +
                "\",\"1d00ffff\",1700000000,true]}\n");

  ASSERT_TRUE(c->Send("{\"id\":4,\"method\":\"mining.submit\",\"params\":{\"worker\":\"abc.rig1\","
                      "\"jobId\":\"00000000\",\"nonce\":\"" + nonce + "\"}}\n"));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), Ack(4));

  std::vector<std::string> blk = p.fixture().ReceiveBlock(10s);
  ASSERT_EQ(blk.size(), 2u);
  EXPECT_EQ(blk[0], "blknexa");
  const std::string& payload = blk[1];
  EXPECT_EQ(payload.rfind("{\"id\":7,\"user\":\"abc\",\"miner\":\"rig1\",\"index\":\"", 0), 0u)
      << payload;
  EXPECT_NE(payload.find("\"header\":\"" + header + "\",\"nonce\":\"" + nonce + "\",\"pow\":\""),
            std::string::npos)
      << payload;
  EXPECT_TRUE(EndsWith(payload, ",\"subidx\":1}" + HeightAndIndex(height, 0))) << payload;
  const std::string pow = Member(payload, "pow");
  EXPECT_EQ(pow.size(), 64u) << payload;

  std::vector<std::string> rows =
      PollRows(p.fixture(), p.fixture().shares_db(),
               "SELECT height,hash,user,miner,success,nonce,subidx FROM nexa_blk_detail", 15s);
  EXPECT_EQ(rows, std::vector<std::string>{std::to_string(height) + "\t" + pow +
                                           "\tabc\trig1\t0\t" + nonce + "\t1"});
  rows = PollRows(p.fixture(), p.fixture().pool_db(),
                  "SELECT height,hash,pow,net_target,submit,success,nonce,subidx "
                  "FROM nexa_pool_blkstats",
                  15s);
  EXPECT_EQ(rows, std::vector<std::string>{std::to_string(height) + "\t" + pow + "\t" + pow +
                                           "\t" + kAllOnes + "\ty\t0\t" + nonce + "\t1"});
}

// "nexa": a GPU miner program sends the list form of "mining.submit"; its
// extranonce2 goes in front of the nonce, and that joined nonce is hashed,
// published and recorded. Lists of another shape get error 27.
TEST(ShareE2E, NexaListFormSubmitCarriesExtranonce2) {
  const uint32_t height = 0x00012346;
  const std::string header = std::string(62, '2') + "cd";
  const std::string job = NexaJob(8, header, height);
  Pool p("nexa", kTinyDiff);
  auto c = p.Start(job);
  ASSERT_TRUE(c) << p.fixture().RawStderr();

  ASSERT_TRUE(c->Send("{\"id\":2,\"method\":\"mining.subscribe\",\"params\":[\"BzMiner/v21\"]}\n"));
  std::string l = c->ReadLine(10s).value_or("none");
  EXPECT_EQ(l.rfind("{\"jsonrpc\":\"2.0\",\"result\":[[[\"mining.set_difficulty\",", 0), 0u) << l;
  ASSERT_TRUE(c->Send("{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"abc.rig2\",\"x\"]}\n"));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), "{\"result\":true,\"id\":3,\"error\":null}\n");
  ASSERT_TRUE(c->ReadUntil("\"mining.notify\"", 10s).has_value());

  ASSERT_TRUE(c->Send("{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"abc.rig2\",\"00000000\","
                      "\"aabbccdd\",\"65a1b2c3\",\"0011223344556677\"]}\n"));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), Ack(4));
  const std::string joined = "aabbccdd0011223344556677";
  std::vector<std::string> blk = p.fixture().ReceiveBlock(10s);
  ASSERT_EQ(blk.size(), 2u);
  EXPECT_NE(blk[1].find("\"header\":\"" + header + "\",\"nonce\":\"" + joined + "\""),
            std::string::npos)
      << blk[1];
  std::vector<std::string> rows = PollRows(
      p.fixture(), p.fixture().shares_db(), "SELECT nonce FROM nexa_blk_detail", 15s);
  EXPECT_EQ(rows, std::vector<std::string>{joined});

  for (const char* params : {"[\"abc.rig2\",\"00000000\",\"0011223344556677\"]",
                             "[\"abc.rig2\",\"00000000\",\"aabbccdd\",\"65a1b2c3\",7]",
                             "[\"abc.rig2\",\"00000000\",\"aa\",\"65a1b2c3\",\"00\",\"x\"]"}) {
    ASSERT_TRUE(c->Send("{\"id\":6,\"method\":\"mining.submit\",\"params\":" + std::string(params) +
                        "}\n"));
    EXPECT_EQ(c->ReadLine(10s).value_or("none"),
              "{\"id\":6,\"result\":null,\"error\":[27,\"Illegal params\",null]}\n")
        << params;
  }
}

// Two standard "nexa" miners hash the same input: the second one's copy of
// the first one's share, and a variant text of it, are duplicates, and only
// the first is recorded.
TEST(ShareE2E, NexaShareReplayedOnAnotherConnectionIsDuplicate) {
  const std::string header = std::string(62, '2') + "cd";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string job = NexaJob(7, header, 500);
  Pool p("nexa", kTinyDiff);
  auto first = p.Start(job);
  ASSERT_TRUE(first) << p.fixture().RawStderr();
  auto second = p.Connect();
  ASSERT_TRUE(second);
  StratumConn* conns[2] = {first.get(), second.get()};
  for (int i = 0; i < 2; i++) {
    StratumConn& c = *conns[i];
    const std::string who = "abc.rig" + std::to_string(i);
    ASSERT_TRUE(c.Send("{\"id\":2,\"method\":\"mining.subscribe\",\"params\":[\"cpuminer/2.5\"]}\n"));
    ASSERT_TRUE(c.ReadLine(10s));
    ASSERT_TRUE(c.Send("{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"" + who +
                       "\",\"x\"]}\n"));
    EXPECT_EQ(c.ReadLine(10s).value_or("none"), "{\"result\":true,\"id\":3,\"error\":null}\n");
    ASSERT_TRUE(c.ReadLine(10s));  // difficulty
    std::string notify = c.ReadLine(10s).value_or("none");
    EXPECT_NE(notify.find("\"mining.notify\""), std::string::npos) << notify;
  }
  auto submit = [](StratumConn& c, int id, const std::string& n) {
    return c.Send("{\"id\":" + std::to_string(id) +
                  ",\"method\":\"mining.submit\",\"params\":{\"worker\":\"abc\","
                  "\"jobId\":\"00000000\",\"nonce\":\"" + n + "\"}}\n");
  };
  const std::string dup = "{\"id\":5,\"result\":null,\"error\":[22,\"Duplicate share\",null]}\n";
  ASSERT_TRUE(submit(*first, 4, nonce));
  EXPECT_EQ(first->ReadLine(10s).value_or("none"), Ack(4));
  ASSERT_TRUE(submit(*second, 5, nonce));
  EXPECT_EQ(second->ReadLine(10s).value_or("none"), dup);
  std::string upper = nonce;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(submit(*first, 5, upper));
  EXPECT_EQ(first->ReadLine(10s).value_or("none"), dup);

  std::vector<std::string> rows = PollRows(
      p.fixture(), p.fixture().shares_db(), "SELECT miner,nonce FROM nexa_blk_detail", 15s);
  // Give a wrongly accepted copy time to arrive too.
  std::this_thread::sleep_for(1s);
  rows = p.fixture().Sql(p.fixture().shares_db(), "SELECT miner,nonce FROM nexa_blk_detail");
  EXPECT_EQ(rows, std::vector<std::string>{"rig0\t" + nonce});
}

// "alph": an authorized miner's share on the job it was notified is
// acknowledged and published as a block candidate.
TEST(ShareE2E, AlphShareBecomesCandidate) {
  const uint32_t height = 0x0203;
  const std::string header(2 * (326 - 24), '3');  // nonce and header fill the hash input
  const std::string job = "{\"jobId\":\"j1\",\"fromGroup\":2,\"toGroup\":3,\"headerBlob\":\"" +
                          header + "\",\"txsBlob\":\"\",\"height\":" + std::to_string(height) +
                          ",\"targetBlob\":\"" + kAllOnes + "\"}";
  // "alph" share difficulties are whole multiples of 1/1024: a hash above
  // 2^236 counts as 0 and meets no difficulty. Find a nonce whose hash
  // has its top 20 bits clear before the server starts: on a loaded machine
  // the search can outlast the keepalive's first ping.
  std::string nonce, hash;
  const std::vector<uint8_t> header_bytes = utility::HexDecode(header).bytes;
  for (uint32_t i = 0; i < (1u << 26) && hash.empty(); i++) {
    char n[9];
    std::snprintf(n, sizeof n, "%08x", i);
    std::vector<uint8_t> in = utility::HexDecode(std::string(40, '0') + n).bytes;
    in.insert(in.end(), header_bytes.begin(), header_bytes.end());
    std::optional<alph::PowHash> h = alph::Hash(in);
    ASSERT_TRUE(h);
    if ((*h)[0] == 0 && (*h)[1] == 0 && ((*h)[2] & 0xf0) == 0) {
      nonce = std::string(40, '0') + n;
      hash = utility::HexEncode(*h);
    }
  }
  ASSERT_FALSE(hash.empty());

  Pool p("alph", kTinyDiff);
  auto c = p.Start(job);
  ASSERT_TRUE(c) << p.fixture().RawStderr();

  ASSERT_TRUE(c->Send("{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"x\"]}\n"));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), "{\"result\":true,\"id\":3,\"error\":null}\n");
  std::string l = c->ReadLine(10s).value_or("none");
  EXPECT_EQ(l.rfind("{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"", 0), 0u) << l;
  EXPECT_EQ(c->ReadLine(10s).value_or("none"),
            "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" + kTinyDiff + "]}\n");
  l = c->ReadLine(10s).value_or("none");
  EXPECT_EQ(l.rfind("{\"id\":null,\"method\":\"mining.notify\",\"params\":[{\"jobId\":\"j1\","
                    "\"fromGroup\":2,\"toGroup\":3,\"headerBlob\":\"" + header + "\"",
                    0),
            0u)
      << l;

  ASSERT_TRUE(c->Send("{\"id\":4,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"j1\","
                      "\"fromGroup\":2,\"toGroup\":3,\"nonce\":\"" + nonce +
                      "\",\"worker\":\"abc.rig1\"}}\n"));
  EXPECT_EQ(c->ReadLine(10s).value_or("none"), Ack(4));

  std::vector<std::string> blk = p.fixture().ReceiveBlock(10s);
  ASSERT_EQ(blk.size(), 2u);
  EXPECT_EQ(blk[0], "blkalph");
  const std::string& payload = blk[1];
  EXPECT_EQ(payload.rfind("{\"id\":\"j1\",\"user\":\"abc\",\"miner\":\"rig1\",\"index\":\"", 0), 0u)
      << payload;
  EXPECT_NE(payload.find("\"fromGroup\":2,\"toGroup\":3,\"header\":\"" + header +
                         "\",\"nonce\":\"" + nonce + "\",\"txs\":\"\",\"hash\":\""),
            std::string::npos)
      << payload;
  EXPECT_TRUE(EndsWith(payload, ",\"subidx\":1}" + HeightAndIndex(height, 0))) << payload;
  EXPECT_EQ(Member(payload, "hash"), hash) << payload;
}

}  // namespace
