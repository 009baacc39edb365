/*
 * Runs the cache operations against a real Redis server and checks three things for them: the
 * return value, what the server then holds, and the exact lines on standard error. Fixture tests
 * send the operation under test through client_, while raw_, a separate connection, prepares keys
 * and reads back text, lists and expiries without passing through the cache code. A StderrCapture
 * is opened before the calls of interest, and each Take is expected to hold just the lines written
 * since the previous one, in call order. Tests that need a closed client close client_ or one of
 * their own, and the outage test at the end starts and stops a private server instead of using the
 * shared one.
 */
#include "internal/cache/cache.h"

#include "internal/cache/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "tests/support/private_redis.h"
#include "tests/support/raw_redis.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/testenv.h"

namespace cache {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// 7 * 24 * 3600 seconds, written as a number of its own and not taken from kExpiry, so a change to
// that constant makes the expiry checks fail.
constexpr int64_t kWeek = 604800;

// 2024-03-01T12:34:56Z
Time At(int64_t secs_after_base, int32_t offset = 0) {
  return {std::chrono::system_clock::time_point(std::chrono::seconds(1709296496 + secs_after_base)),
          offset};
}

// The time is kept as text with a +08:00 offset, so Item(0, d) carries "2024-03-01T20:34:56+08:00"
// and each step of i adds one second. Items with different i therefore differ even when diff is
// equal, which lets the list tests notice a wrong order.
CacheMhsItem Item(int i, double diff) {
  return {utility::FormatRFC3339(At(i, 8 * 3600)), diff};
}

// Each test gets its own coin name, so keys never meet across tests or
// suites running in parallel; TearDown deletes them.
class CacheTest : public ::testing::Test {
 protected:
  // raw_ is opened on the same server as client_, but does not depend on it: a test can close
  // client_ and still inspect keys.
  void SetUp() override {
    env_ = testenv::Redis();
    raw_ = std::make_unique<testenv::RawRedis>(env_.host, env_.port);
    utility::RedisOptions o;
    o.addr = env_.addr;
    client_ = std::make_unique<RedisClient>(o);
    coin_ = testenv::UniqueName("cachetest");
  }
  // Cleans up through raw_ because some tests leave client_ closed. The patterns start with the
  // coin, so they also catch keys with other user and miner names, such as those of
  // UnderscoreNamesShareKeys, and keys with a suffix added to the counter name.
  void TearDown() override {
    raw_->DeleteMatching("pool_" + coin_ + "_*");
    raw_->DeleteMatching("mhs_" + coin_ + "_*");
  }

  // User, miner and index are fixed at "u1", "rig" and "0", so a test that goes through the
  // key-building operations must pass the same three to land on these keys. The text of the keys
  // is compared with literals in KeyForms; the other tests rely on that.
  std::string PoolKey(const std::string& name) { return MinerKey(coin_, "u1", "rig", "0", name); }
  std::string ListKey(const std::string& name) { return MhsKey(coin_, "u1", "rig", "0", name); }
  // TTL within a second of want.
  void ExpectTtl(const std::string& key, int64_t want) {
    // Redis answers -1 for a key without an expiry and -2 for a missing key, so both fail the
    // lower bound. For kWeek the accepted range is 604798 to 604800, which leaves room for the
    // time between the store and this query.
    int64_t ttl = raw_->Ttl(key);
    EXPECT_LE(ttl, want) << key;
    EXPECT_GE(ttl, want - 2) << key;
  }

  testenv::RedisEnv env_;
  std::unique_ptr<testenv::RawRedis> raw_;
  std::unique_ptr<RedisClient> client_;
  // Unique for each test; keys from parallel runs would otherwise collide, and TearDown would
  // delete those of a test still running.
  std::string coin_;
};

TEST_F(CacheTest, KeyForms) {
  EXPECT_EQ(MinerKey("nexa", "bob", "rig1", "0", "accepts"), "pool_nexa_bob_rig1_0_accepts");
  EXPECT_EQ(MhsKey("alph", "bob", "rig1", "0", "starttime"), "mhs_alph_bob_rig1_0_starttime");
}

// The texts pin the plain form: no exponent for large or small values (1e21 is written as 22
// digits, 5e-7 as "0.0000005"), no ".0" on whole numbers, and as many digits as the value needs to
// come back bit for bit, which for 0.1 + 0.2 is 17.
TEST_F(CacheTest, FloatFormsStoredAndReadBackExactly) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.5, "0.5"},       {100, "100"},           {1e21, "1000000000000000000000"},
               {1.5, "1.5"},       {-3, "-3"},             {5e-7, "0.0000005"},
               {0.1 + 0.2, "0.30000000000000004"}};
  testenv::StderrCapture cap;
  for (const auto& c : cases) {
    // The formatted value is appended to the name, giving each case its own key, for example one
    // ending in "fee0.5". A store that wrote nothing could then not pass on the text of an earlier
    // case.
    std::string key = PoolKey("fee") + FormatPlainFloat(c.v);
    ASSERT_TRUE(StoreFloatCache(*client_, key, c.v));
    EXPECT_EQ(raw_->Get(key), c.text);
    ExpectTtl(key, kWeek);
    EXPECT_EQ(LoadFloatCache(*client_, key), c.v) << c.text;
  }
  EXPECT_EQ(cap.Take(), Lines{});
}

TEST_F(CacheTest, IntFormsStoredAndReadBack) {
  testenv::StderrCapture cap;
  // Both ends of the range are included because the smallest value, -9223372036854775808, has a
  // magnitude that does not fit a positive int64_t, so parsing the digits first and negating
  // afterwards would overflow.
  for (int64_t v : {int64_t{0}, int64_t{-5}, int64_t{42}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    std::string key = PoolKey("retry") + std::to_string(v);
    ASSERT_TRUE(StoreIntCache(*client_, key, v));
    EXPECT_EQ(raw_->Get(key), std::to_string(v));
    ExpectTtl(key, kWeek);
    EXPECT_EQ(LoadIntCache(*client_, key), v);
  }
  EXPECT_EQ(cap.Take(), Lines{});
}

TEST_F(CacheTest, TimeKeepsItsOffsetAndInstant) {
  testenv::StderrCapture cap;
  std::string key = PoolKey("lastsubmit");
  // The offset is 19800 seconds, so 12:34:56Z is written as 18:04:56+05:30. The added 250 ms must
  // vanish: stored times have whole seconds, and the value read back equals At(0) with the same
  // offset.
  Time local{At(0).instant + 250ms, 5 * 3600 + 1800};
  ASSERT_TRUE(StoreTimeCache(*client_, key, local));
  EXPECT_EQ(raw_->Get(key), "2024-03-01T18:04:56+05:30");
  ExpectTtl(key, kWeek);
  FoundTime back = LoadTimeCache(*client_, key);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.time, At(0, 5 * 3600 + 1800));  // whole seconds

  ASSERT_TRUE(StoreTimeCache(*client_, key, At(0)));
  EXPECT_EQ(raw_->Get(key), "2024-03-01T12:34:56Z");

  // Written elsewhere with a fraction: still read.
  raw_->Do({"SET", key, "2024-03-01T12:34:56.789-02:00"});
  // 12:34:56.789 at two hours behind UTC is 14:34:56.789Z, that is 7200 seconds after the base
  // plus 789 ms. Reading keeps the fraction although storing never writes one.
  back = LoadTimeCache(*client_, key);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.time.instant, At(7200).instant + 789ms);
  EXPECT_EQ(back.time.offset_seconds, -7200);
  EXPECT_EQ(cap.Take(), Lines{});
}

// The three loads share one missing key. A stored 0 and a missing number return the same value, so
// the line is the sole difference for the numeric loads, while the time load also reports it in
// found.
TEST_F(CacheTest, MissingKeysLogAndReturnZero) {
  testenv::StderrCapture cap;
  std::string k = PoolKey("nothing");
  EXPECT_EQ(LoadIntCache(*client_, k), 0);
  EXPECT_EQ(LoadFloatCache(*client_, k), 0.0);
  FoundTime t = LoadTimeCache(*client_, k);
  EXPECT_FALSE(t.found);
  EXPECT_EQ(t.time, Time{});
  EXPECT_EQ(cap.Take(), (Lines{
                            "[LoadIntCache]Error retrieving data from Redis: " + k + ", redis: nil",
                            "[LoadFloatCache]Error retrieving data from Redis: " + k + ", redis: nil",
                            "[LoadTimeCache]Error retrieving data from Redis: " + k + ", redis: nil",
                        }));
}

// The same key is overwritten before each load, with a text that its parser must refuse as a
// whole: "1.5" is not cut to 1 and "12abc" is not read as 12.
TEST_F(CacheTest, UnreadableValuesLogAndReturnZero) {
  std::string k = PoolKey("bad");
  testenv::StderrCapture cap;
  raw_->Do({"SET", k, "1.5"});
  EXPECT_EQ(LoadIntCache(*client_, k), 0);
  raw_->Do({"SET", k, "12abc"});
  EXPECT_EQ(LoadFloatCache(*client_, k), 0.0);
  // The newline in the value must show up escaped in the log, as the two characters backslash and
  // n; written raw it would split one failure over two lines.
  raw_->Do({"SET", k, "yesterday\n"});
  EXPECT_FALSE(LoadTimeCache(*client_, k).found);
  EXPECT_EQ(cap.Take(),
            (Lines{
                "[LoadIntCache]Error parsing integer from string: parsing \"1.5\": invalid syntax",
                "[LoadFloatCache]Error parsing float from string: parsing \"12abc\": invalid syntax",
                "[LoadTimeCache]Error parsing time from string: parsing time \"yesterday\\n\": not "
                "an RFC 3339 time",
            }));

  // A key of another kind is a failed GET.
  raw_->Do({"DEL", k});
  // The key has to be deleted first, since an RPUSH onto the string left by the steps above would
  // itself be refused. The GET then fails on the server, so the line is the retrieval one with the
  // server's own message and not a parse error.
  raw_->Do({"RPUSH", k, "x"});
  EXPECT_EQ(LoadIntCache(*client_, k), 0);
  EXPECT_EQ(cap.Take(), Lines{"[LoadIntCache]Error retrieving data from Redis: " + k +
                              ", WRONGTYPE Operation against a key holding the wrong kind of value"});
}

TEST_F(CacheTest, StoreMinerCacheByClass) {
  // The integer values are spelled int64_t{...} for a reason: a bare 1 would select the int
  // alternative of AnyValue, which is refused, as StoreMinerCacheRefusesTheWrongClass shows with 5
  // for "accepts". The table has all fifteen counter names, so a name moved to another class fails
  // here.
  struct Case {
    const char* name;
    AnyValue val;
    const char* text;
  } cases[] = {
      {"fee", 0.25, "0.25"},
      {"diff", 1024.0, "1024"},
      {"accepts", 1e21, "1000000000000000000000"},
      {"rewards", 1.5, "1.5"},
      {"retry", int64_t{1}, "1"},
      {"blocks", int64_t{2}, "2"},
      {"others", int64_t{3}, "3"},
      {"rejects", int64_t{-4}, "-4"},
      {"formats", int64_t{5}, "5"},
      {"staleds", int64_t{6}, "6"},
      {"submits", int64_t{7}, "7"},
      {"lowdiffs", int64_t{8}, "8"},
      {"duplicates", int64_t{9}, "9"},
      {"lastsubmit", At(0, 3600), "2024-03-01T13:34:56+01:00"},
      {"startsubmit", At(60), "2024-03-01T12:35:56Z"},
  };
  testenv::StderrCapture cap;
  for (const auto& c : cases) {
    ASSERT_TRUE(StoreMinerCache(*client_, coin_, "u1", "rig", "0", c.name, c.val)) << c.name;
    EXPECT_EQ(raw_->Get(PoolKey(c.name)), c.text) << c.name;
    ExpectTtl(PoolKey(c.name), kWeek);

    auto back = LoadMinerCache(*client_, coin_, "u1", "rig", "0", c.name);
    ASSERT_TRUE(back.has_value()) << c.name;
    // The branch follows the type that was stored, and std::get throws when the loaded variant
    // holds a different alternative. The check therefore covers the class of the loaded value as
    // well as the value itself.
    if (auto* d = std::get_if<double>(&c.val)) {
      EXPECT_EQ(std::get<double>(*back), *d);
    } else if (auto* i = std::get_if<int64_t>(&c.val)) {
      EXPECT_EQ(std::get<int64_t>(*back), *i);
    } else {
      EXPECT_EQ(std::get<Time>(*back), std::get<Time>(c.val));
    }
  }
  EXPECT_EQ(cap.Take(), Lines{});
}

TEST_F(CacheTest, StoreMinerCacheRefusesTheWrongClass) {
  // "accepts" is floating-point here, as a pool_ counter, whereas the same name under mhs_ is a
  // list of items. Numbers are not converted in either direction: 2.0 is refused for an integer
  // counter although it is whole, and an int64_t is refused for a floating-point one.
  struct Case {
    const char* name;
    AnyValue val;
    const char* expected;
    const char* got;
  } cases[] = {
      {"rejects", 2.0, "integer", "double"},
      {"accepts", int64_t{5}, "floating-point", "int64"},
      {"accepts", 5, "floating-point", "int"},
      {"retry", true, "integer", "bool"},
      {"lastsubmit", std::string("2024-03-01T12:34:56Z"), "time", "string"},
      {"submits", At(0), "integer", "time"},
      {"diff", CacheMhsItem{"t", 1}, "floating-point", "CacheMhsItem"},
  };
  testenv::StderrCapture cap;
  for (const auto& c : cases) {
    std::string key = PoolKey(c.name);
    // The key is filled beforehand with a text and no expiry. After the refusal both must be
    // unchanged: "earlier" shows that no SET was sent, and a TTL of -1 that no expiry was added.
    raw_->Do({"SET", key, "earlier"});
    EXPECT_FALSE(StoreMinerCache(*client_, coin_, "u1", "rig", "0", c.name, c.val)) << c.name;
    EXPECT_EQ(raw_->Get(key), "earlier");
    EXPECT_EQ(raw_->Ttl(key), -1);
    EXPECT_EQ(cap.Take(), Lines{"[StoreMinerCache]Invalid type for " + key + ": expected " +
                                c.expected + ", got " + c.got});
  }
  // The right class for "rejects" is stored.
  EXPECT_TRUE(StoreMinerCache(*client_, coin_, "u1", "rig", "0", "rejects", int64_t{3}));
  // The SET replaces the "earlier" text left on this key by the first case of the loop.
  EXPECT_EQ(raw_->Get(PoolKey("rejects")), "3");
}

TEST_F(CacheTest, NamesOutsideTheTable) {
  testenv::StderrCapture cap;
  // Covers wrong letter case, a name that is valid for mhs_ keys but not for counters
  // ("starttime"), an unknown name and the empty name. The value offered to the store is a double,
  // a type that some counters accept, so it is the name that causes the refusal.
  for (const char* name : {"Fee", "ACCEPTS", "lastSubmit", "starttime", "unknown", ""}) {
    EXPECT_FALSE(LoadMinerCache(*client_, coin_, "u1", "rig", "0", name).has_value()) << name;
    EXPECT_FALSE(StoreMinerCache(*client_, coin_, "u1", "rig", "0", name, 1.0)) << name;
    EXPECT_FALSE(raw_->Exists(PoolKey(name))) << name;
    EXPECT_EQ(cap.Take(), (Lines{std::string("[LoadMinerCache]Unknown pool_key: ") + name,
                                 std::string("[StoreMinerCache]Unknown pool_key: ") + name}));
  }
}

// The lines carry the tag of the load for the name's class, such as LoadIntCache, and not
// LoadMinerCache. LoadMinerCache adds no line of its own for a missing key.
TEST_F(CacheTest, LoadMinerCacheMissing) {
  testenv::StderrCapture cap;
  // A missing time is nothing, after one LoadTimeCache line.
  EXPECT_FALSE(LoadMinerCache(*client_, coin_, "u1", "rig", "0", "startsubmit").has_value());
  EXPECT_EQ(cap.Take(), Lines{"[LoadTimeCache]Error retrieving data from Redis: " +
                              PoolKey("startsubmit") + ", redis: nil"});
  // A missing integer or float is 0, not nothing.
  auto submits = LoadMinerCache(*client_, coin_, "u1", "rig", "0", "submits");
  ASSERT_TRUE(submits.has_value());
  EXPECT_EQ(std::get<int64_t>(*submits), 0);
  EXPECT_EQ(cap.Take(), Lines{"[LoadIntCache]Error retrieving data from Redis: " +
                              PoolKey("submits") + ", redis: nil"});
  auto fee = LoadMinerCache(*client_, coin_, "u1", "rig", "0", "fee");
  ASSERT_TRUE(fee.has_value());
  EXPECT_EQ(std::get<double>(*fee), 0.0);
  EXPECT_EQ(cap.Take(), Lines{"[LoadFloatCache]Error retrieving data from Redis: " +
                              PoolKey("fee") + ", redis: nil"});
}

// Parts are joined with "_" unescaped: these two miners share their keys.
TEST_F(CacheTest, UnderscoreNamesShareKeys) {
  // Both calls give "pool_<coin>_ab_c_d_0_retry". The steps below store under one split of the
  // names and load under the other, first for a counter and then for a list.
  EXPECT_EQ(MinerKey(coin_, "ab_c", "d", "0", "retry"), MinerKey(coin_, "ab", "c_d", "0", "retry"));
  ASSERT_TRUE(StoreMinerCache(*client_, coin_, "ab_c", "d", "0", "retry", int64_t{11}));
  auto v = LoadMinerCache(*client_, coin_, "ab", "c_d", "0", "retry");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::get<int64_t>(*v), 11);
  ASSERT_TRUE(StoreMhsCache(*client_, coin_, "ab", "c_d", "0", "accepts", Item(0, 1)));
  auto l = LoadMhsCache(*client_, coin_, "ab_c", "d", "0", "accepts");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(std::get<std::vector<CacheMhsItem>>(*l), std::vector<CacheMhsItem>{Item(0, 1)});
}

// The Redis list follows the in-memory list element for element: appends at
// the tail, removals at the head.
TEST_F(CacheTest, ShareListMirrorsAppendsAndRemovals) {
  testenv::StderrCapture cap;
  std::vector<CacheMhsItem> mirror;
  for (int i = 0; i < 5; ++i) {
    // The items carry diff 0.5, 1, 1.5, 2 and finally 1e21, so each element can be told from the
    // others by its diff as well as by its time.
    CacheMhsItem it = Item(i, i == 4 ? 1e21 : 0.5 * (i + 1));
    ASSERT_TRUE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "accepts", it));
    mirror.push_back(it);
  }
  auto raw = raw_->List(ListKey("accepts"));
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[0], R"({"Tt":"2024-03-01T20:34:56+08:00","diff":0.5})");
  EXPECT_EQ(raw[1], R"({"Tt":"2024-03-01T20:34:57+08:00","diff":1})");
  // Inside the JSON a large number has an exponent, unlike a counter, where the same 1e21 is
  // stored as plain digits. The two number forms are separate and must not be exchanged.
  EXPECT_EQ(raw[4], R"({"Tt":"2024-03-01T20:35:00+08:00","diff":1e+21})");

  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(RemoveMhsCache(*client_, coin_, "u1", "rig", "0", "accepts"));
    mirror.erase(mirror.begin());
  }
  auto loaded = LoadMhsCache(*client_, coin_, "u1", "rig", "0", "accepts");
  ASSERT_TRUE(loaded.has_value());
  // Two of five items were removed, so those with diff 1.5, 2 and 1e21 remain, in that order.
  // Comparing whole vectors catches a removal at the wrong end as well as a changed value.
  EXPECT_EQ(std::get<std::vector<CacheMhsItem>>(*loaded), mirror);

  // "rejects" is a list of its own; a missing list loads as empty.
  auto rejects = LoadMhsCache(*client_, coin_, "u1", "rig", "0", "rejects");
  ASSERT_TRUE(rejects.has_value());
  EXPECT_TRUE(std::get<std::vector<CacheMhsItem>>(*rejects).empty());
  ASSERT_TRUE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "rejects", Item(9, 2)));
  EXPECT_EQ(raw_->List(ListKey("rejects")).size(), 1u);
  EXPECT_EQ(raw_->List(ListKey("accepts")).size(), 3u);
  EXPECT_EQ(cap.Take(), Lines{});
}

// An append renews the expiry to 7 days; removing the head does not.
TEST_F(CacheTest, ExpiryRenewedByAppendNotByRemoval) {
  std::string key = ListKey("accepts");
  ASSERT_TRUE(StoreCacheMhsItem(*client_, key, Item(0, 1)));
  ExpectTtl(key, kWeek);
  raw_->Do({"EXPIRE", key, "86400"});  // as if six days had passed
  ASSERT_TRUE(StoreCacheMhsItem(*client_, key, Item(1, 1)));
  ExpectTtl(key, kWeek);

  // The second append has just set the expiry back to seven days, so it is lowered again;
  // otherwise a removal that renewed it could not be told from one that left it alone.
  raw_->Do({"EXPIRE", key, "86400"});
  ASSERT_TRUE(RemoveMhsCache(*client_, coin_, "u1", "rig", "0", "accepts"));
  ExpectTtl(key, 86400);
  // One of the two appended items must remain, because Redis deletes a list along with its expiry
  // once the last element is gone, and the TTL check above would have nothing to measure.
  EXPECT_EQ(raw_->List(key).size(), 1u);

  // A counter SET renews its expiry too.
  std::string counter = PoolKey("retry");
  ASSERT_TRUE(StoreIntCache(*client_, counter, 1));
  raw_->Do({"EXPIRE", counter, "100"});
  ASSERT_TRUE(StoreIntCache(*client_, counter, 2));
  ExpectTtl(counter, kWeek);
}

TEST_F(CacheTest, BadListElementsAreSkippedSilently) {
  std::string key = ListKey("accepts");
  std::string good1 = R"({"Tt":"2024-03-01T20:34:56+08:00","diff":0.5})";
  // Member names are matched without regard to letter case and unknown members are ignored, so
  // this element counts as good and decodes to the same fields as the usual spelling.
  std::string good2 = R"({"tt":"2024-03-01T20:34:57+08:00","DIFF":2,"extra":1})";
  // The three elements in the middle fail in different ways: text that is not JSON, valid JSON
  // that is not an object, and an object whose diff is a string. The good element after them shows
  // that loading goes on past a bad one and does not stop there.
  raw_->Do({"RPUSH", key, good1, "not json", "5", R"({"diff":"x"})", good2});
  testenv::StderrCapture cap;
  auto v = LoadMhsCache(*client_, coin_, "u1", "rig", "0", "accepts");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::get<std::vector<CacheMhsItem>>(*v),
            (std::vector<CacheMhsItem>{{"2024-03-01T20:34:56+08:00", 0.5},
                                       {"2024-03-01T20:34:57+08:00", 2}}));
  // Loading a list says nothing about elements it skips, while PopCacheMhsItem logs a line when
  // the element it popped does not decode.
  EXPECT_EQ(cap.Take(), Lines{});
}

TEST_F(CacheTest, PopCacheMhsItem) {
  std::string key = ListKey("accepts");
  raw_->Do({"RPUSH", key, R"({"Tt":"a","diff":3})", "{broken"});
  testenv::StderrCapture cap;
  FoundItem first = PopCacheMhsItem(*client_, key);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.item, (CacheMhsItem{"a", 3}));
  // The broken element is gone from the list even though nothing is returned for it, because LPOP
  // removes it before it is decoded. That is why the third pop finds the list empty and does not
  // meet the same element again.
  FoundItem second = PopCacheMhsItem(*client_, key);
  EXPECT_FALSE(second.found);
  FoundItem third = PopCacheMhsItem(*client_, key);
  EXPECT_FALSE(third.found);
  Lines lines = cap.Take();
  ASSERT_EQ(lines.size(), 2u);
  // The rest of the line is the decoder's own message, so the prefix is matched here and the next
  // check asks just for some text after it.
  EXPECT_EQ(lines[0].rfind("[PopCacheMhsItem]Error unmarshalling JSON to CacheMhsItem: ", 0), 0u)
      << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[PopCacheMhsItem]Error unmarshalling JSON to CacheMhsItem: ").size());
  EXPECT_EQ(lines[1], "[PopCacheMhsItem]Error retrieving data from Redis list: redis: nil");
  // Redis removes a list key when its last element is popped, so an emptied list and one that
  // never existed look the same to later operations.
  EXPECT_FALSE(raw_->Exists(key));
}

TEST_F(CacheTest, RemoveMhsCacheRules) {
  std::string start = ListKey("starttime");
  raw_->Do({"SET", start, "2024-03-01T12:34:56Z"});
  raw_->Do({"RPUSH", ListKey("accepts"), R"({"Tt":"a","diff":1})"});
  testenv::StderrCapture cap;
  for (const char* name : {"starttime", "Accepts", "other", ""})
    EXPECT_FALSE(RemoveMhsCache(*client_, coin_, "u1", "rig", "0", name)) << name;
  // An LPOP sent to the "starttime" key would have come back as a WRONGTYPE error and logged a
  // line. The untouched value together with the empty capture shows that the name was refused
  // before any command went out.
  EXPECT_EQ(raw_->Get(start), "2024-03-01T12:34:56Z");
  EXPECT_EQ(raw_->List(ListKey("accepts")).size(), 1u);
  EXPECT_EQ(cap.Take(), Lines{});

  // An empty or missing list: true, with the pop's line.
  EXPECT_TRUE(RemoveMhsCache(*client_, coin_, "u1", "rig", "0", "rejects"));
  EXPECT_EQ(cap.Take(), Lines{"[PopCacheMhsItem]Error retrieving data from Redis list: redis: nil"});
}

TEST_F(CacheTest, StoreMhsCacheAndStartTime) {
  testenv::StderrCapture cap;
  EXPECT_FALSE(LoadMhsCache(*client_, coin_, "u1", "rig", "0", "starttime").has_value());
  EXPECT_EQ(cap.Take(), Lines{"[LoadTimeCache]Error retrieving data from Redis: " +
                              ListKey("starttime") + ", redis: nil"});

  // An offset of -18000 seconds is five hours behind UTC, so 12:34:56Z is written as
  // 07:34:56-05:00, and the loaded time must have the same instant and the same offset.
  ASSERT_TRUE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "starttime", At(0, -18000)));
  EXPECT_EQ(raw_->Get(ListKey("starttime")), "2024-03-01T07:34:56-05:00");
  ExpectTtl(ListKey("starttime"), kWeek);
  auto st = LoadMhsCache(*client_, coin_, "u1", "rig", "0", "starttime");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(std::get<Time>(*st), At(0, -18000));

  EXPECT_FALSE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "accepts", 1.0));
  EXPECT_FALSE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "rejects", At(0)));
  EXPECT_FALSE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "starttime", Item(0, 1)));
  EXPECT_FALSE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "starttime", int64_t{1}));
  EXPECT_FALSE(StoreMhsCache(*client_, coin_, "u1", "rig", "0", "Accepts", Item(0, 1)));
  // Six refused calls give five lines: LoadMhsCache returns nothing for an unknown name without
  // logging, unlike StoreMhsCache just above and unlike LoadMinerCache.
  EXPECT_FALSE(LoadMhsCache(*client_, coin_, "u1", "rig", "0", "Accepts").has_value());
  EXPECT_FALSE(raw_->Exists(ListKey("accepts")));
  EXPECT_FALSE(raw_->Exists(ListKey("rejects")));
  EXPECT_EQ(cap.Take(),
            (Lines{
                "[StoreMhsCache]Invalid type for " + ListKey("accepts") +
                    ": expected CacheMhsItem, got double",
                "[StoreMhsCache]Invalid type for " + ListKey("rejects") +
                    ": expected CacheMhsItem, got time",
                "[StoreMhsCache]Invalid type for " + ListKey("starttime") +
                    ": expected time, got CacheMhsItem",
                "[StoreMhsCache]Invalid type for " + ListKey("starttime") +
                    ": expected time, got int64",
                "[StoreMhsCache]Unknown key: Accepts",
            }));
}

TEST_F(CacheTest, ListWriteAndReadFailures) {
  testenv::StderrCapture cap;
  std::string key = ListKey("accepts");
  // JSON has no form for NaN or an infinity, so encoding fails before the RPUSH is sent. The key
  // must not exist afterwards, and the line names the value that was refused.
  EXPECT_FALSE(StoreCacheMhsItem(*client_, key, {"t", std::nan("")}));
  EXPECT_FALSE(StoreCacheMhsItem(*client_, key, {"t", -std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(raw_->Exists(key));
  EXPECT_EQ(cap.Take(),
            (Lines{"[StoreCacheMhsItem]Error marshalling CacheMhsItem to JSON: json: unsupported "
                   "value: NaN",
                   "[StoreCacheMhsItem]Error marshalling CacheMhsItem to JSON: json: unsupported "
                   "value: -Inf"}));

  // A key of another kind refuses the append and the range read.
  raw_->Do({"SET", key, "text"});
  EXPECT_FALSE(StoreCacheMhsItem(*client_, key, Item(0, 1)));
  auto v = LoadMhsCache(*client_, coin_, "u1", "rig", "0", "accepts");
  ASSERT_TRUE(v.has_value());
  // A failed range read still yields a list, an empty one, so by the result alone a caller cannot
  // tell it from a missing key; the difference is in the log.
  EXPECT_TRUE(std::get<std::vector<CacheMhsItem>>(*v).empty());
  const std::string wrong = "WRONGTYPE Operation against a key holding the wrong kind of value";
  EXPECT_EQ(cap.Take(), (Lines{"[StoreCacheMhsItem]Error pushing data to Redis list: " + wrong,
                               "[LoadMhsCache]Error getting list values: " + wrong}));
}

// A run of writes sent together leaves what the single operations leave
// and writes the same lines in the same order; a list push that fails
// sends no EXPIRE.
TEST_F(CacheTest, CacheWritesMatchTheSingleOperations) {
  const std::string wrong = "WRONGTYPE Operation against a key holding the wrong kind of value";
  const std::string closed = "redis: client is closed";
  struct Case {
    const char* name;
    bool list_is_text;  // the list's key holds a string
    bool close;         // the client is closed
    std::function<Lines()> lines;
  } cases[] = {
      {"healthy", false, false, [] { return Lines{}; }},
      {"list key of another kind", true, false,
       [&] { return Lines{"[StoreCacheMhsItem]Error pushing data to Redis list: " + wrong}; }},
      {"closed client", false, true,
       [&] {
         // Five writes give five lines in the order they were queued, each with the tag of its
         // single operation. The push adds one line and not two, because its EXPIRE is not sent
         // after a failure.
         return Lines{
             "[StoreFloatCache]Error storing data in Redis: " + PoolKey("accepts") + ", " + closed,
             "[StoreIntCache]Error storing data in Redis: " + PoolKey("submits") + ", " + closed,
             "[StoreTimeCache]Error storing data in Redis: " + PoolKey("lastsubmit") + ", " +
                 closed,
             "[StoreCacheMhsItem]Error pushing data to Redis list: " + closed,
             "[StoreFloatCache]Error storing data in Redis: " + PoolKey("diff") + ", " + closed};
       }},
  };
  for (const Case& c : cases) {
    // The cases share one coin, so keys from the one before must go first. Otherwise the values
    // would already be in place for the next case, and the closed client's check that nothing was
    // stored would fail.
    raw_->DeleteMatching("pool_" + coin_ + "_*");
    raw_->DeleteMatching("mhs_" + coin_ + "_*");
    utility::RedisOptions o;
    o.addr = env_.addr;
    // Each case has a client of its own because one of them closes it; client_ stays open.
    RedisClient client(o);
    // A plain SET gives the key no expiry. The later check for a TTL of -1 depends on this, since
    // an EXPIRE sent after the refused push would have put one on it.
    if (c.list_is_text) raw_->Do({"SET", ListKey("accepts"), "text"});
    if (c.close) client.Close();
    testenv::StderrCapture cap;
    {
      // With a working list this run takes two round trips: the three counters and the RPUSH go
      // first, then the EXPIRE together with "diff". When the push is refused "diff" is still
      // written, which is why the check of its value below applies to that case too.
      CacheWrites w(client);
      w.StoreMiner(coin_, "u1", "rig", "0", "accepts", 2.5);
      w.StoreMiner(coin_, "u1", "rig", "0", "submits", int64_t{7});
      w.StoreMiner(coin_, "u1", "rig", "0", "lastsubmit", At(0, 3600));
      w.StoreMhs(coin_, "u1", "rig", "0", "accepts", Item(1, 4));
      w.StoreMiner(coin_, "u1", "rig", "0", "diff", 0.5);
      w.Flush();
      // Taken while w is still alive, so these lines come from the queued calls and Flush.
      // Anything the destructor might add falls into the next Take, after the closing brace.
      EXPECT_EQ(cap.Take(), c.lines()) << c.name;
    }
    // This matters most for the closed client: a write kept after its failure would be sent again
    // by the destructor and log a second line.
    EXPECT_EQ(cap.Take(), Lines{}) << c.name;  // nothing left for the destructor
    if (c.close) {
      EXPECT_FALSE(raw_->Exists(PoolKey("accepts"))) << c.name;
      // With the client closed nothing reached the server, so the checks of stored values below do
      // not apply.
      continue;
    }
    EXPECT_EQ(raw_->Get(PoolKey("accepts")), "2.5") << c.name;
    EXPECT_EQ(raw_->Get(PoolKey("submits")), "7") << c.name;
    EXPECT_EQ(raw_->Get(PoolKey("lastsubmit")), "2024-03-01T13:34:56+01:00") << c.name;
    EXPECT_EQ(raw_->Get(PoolKey("diff")), "0.5") << c.name;
    for (const char* k : {"accepts", "submits", "lastsubmit", "diff"}) ExpectTtl(PoolKey(k), kWeek);
    if (c.list_is_text) {
      // The text key was set without an expiry, and it must still have none.
      EXPECT_EQ(raw_->Ttl(ListKey("accepts")), -1) << "EXPIRE sent after a failed push";
    } else {
      auto items = LoadMhsCache(client, coin_, "u1", "rig", "0", "accepts");
      ASSERT_TRUE(items.has_value());
      ASSERT_EQ(std::get<std::vector<CacheMhsItem>>(*items).size(), 1u);
      EXPECT_EQ(std::get<std::vector<CacheMhsItem>>(*items)[0].Tt, Item(1, 4).Tt);
      ExpectTtl(ListKey("accepts"), kWeek);
    }
  }
}

// Refused values are logged in their place in the run: after the lines of
// the writes before them, before those of the writes after them.
TEST_F(CacheTest, CacheWritesRefusalsKeepTheirPlace) {
  RedisClient client(utility::RedisOptions{.addr = env_.addr});
  // With a closed client even the valid writes leave a line, which makes their place among the
  // refusals visible. On a working client they would succeed silently.
  client.Close();
  const std::string closed = "redis: client is closed";
  testenv::StderrCapture cap;
  {
    // Six writes give six lines: the first and the last fail when sent, and the four between are
    // refused for a wrong type, a value JSON cannot hold and two unknown names. The line for
    // "accepts" has to come out before the refusal of "diff", although that refusal needs no reply
    // from the server.
    CacheWrites w(client);
    w.StoreMiner(coin_, "u1", "rig", "0", "accepts", 1.0);
    w.StoreMiner(coin_, "u1", "rig", "0", "diff", int64_t{1});
    w.StoreMhs(coin_, "u1", "rig", "0", "accepts", CacheMhsItem{"t", std::nan("")});
    w.StoreMhs(coin_, "u1", "rig", "0", "shares", Item(0, 1));
    w.StoreMiner(coin_, "u1", "rig", "0", "nope", 1.0);
    w.StoreMiner(coin_, "u1", "rig", "0", "retry", int64_t{1});
  }  // the destructor sends the last one
  EXPECT_EQ(cap.Take(),
            (Lines{"[StoreFloatCache]Error storing data in Redis: " + PoolKey("accepts") + ", " +
                       closed,
                   "[StoreMinerCache]Invalid type for " + PoolKey("diff") +
                       ": expected floating-point, got int64",
                   "[StoreCacheMhsItem]Error marshalling CacheMhsItem to JSON: json: unsupported "
                   "value: NaN",
                   "[StoreMhsCache]Unknown key: shares", "[StoreMinerCache]Unknown pool_key: nope",
                   "[StoreIntCache]Error storing data in Redis: " + PoolKey("retry") + ", " +
                       closed}));
}

// After Close every operation fails with its line and its failure value.
TEST_F(CacheTest, ClosedClientFailsEveryOperation) {
  // Closing is final for this client, so the fixture's cleanup depends on raw_. Nine operations
  // follow and nine lines are expected, in the same order.
  client_->Close();
  testenv::StderrCapture cap;
  const std::string e = "redis: client is closed";
  EXPECT_EQ(LoadIntCache(*client_, PoolKey("retry")), 0);
  EXPECT_FALSE(StoreIntCache(*client_, PoolKey("retry"), 1));
  EXPECT_EQ(LoadFloatCache(*client_, PoolKey("fee")), 0.0);
  EXPECT_FALSE(StoreFloatCache(*client_, PoolKey("fee"), 1));
  EXPECT_FALSE(LoadTimeCache(*client_, PoolKey("lastsubmit")).found);
  EXPECT_FALSE(StoreTimeCache(*client_, PoolKey("lastsubmit"), At(0)));
  EXPECT_FALSE(StoreCacheMhsItem(*client_, ListKey("accepts"), Item(0, 1)));
  EXPECT_FALSE(PopCacheMhsItem(*client_, ListKey("accepts")).found);
  auto l = LoadMhsCache(*client_, coin_, "u1", "rig", "0", "accepts");
  // Even here the list load returns a value holding an empty list; nothing at all is what it
  // returns for an unknown name or a time that was not found.
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(std::get<std::vector<CacheMhsItem>>(*l).empty());
  EXPECT_EQ(cap.Take(),
            (Lines{
                "[LoadIntCache]Error retrieving data from Redis: " + PoolKey("retry") + ", " + e,
                "[StoreIntCache]Error storing data in Redis: " + PoolKey("retry") + ", " + e,
                "[LoadFloatCache]Error retrieving data from Redis: " + PoolKey("fee") + ", " + e,
                "[StoreFloatCache]Error storing data in Redis: " + PoolKey("fee") + ", " + e,
                "[LoadTimeCache]Error retrieving data from Redis: " + PoolKey("lastsubmit") + ", " + e,
                "[StoreTimeCache]Error storing data in Redis: " + PoolKey("lastsubmit") + ", " + e,
                "[StoreCacheMhsItem]Error pushing data to Redis list: " + e,
                "[PopCacheMhsItem]Error retrieving data from Redis list: " + e,
                "[LoadMhsCache]Error getting list values: " + e,
            }));
}

// Redis down: every operation fails fast with its line and failure value;
// once Redis is back the same client works again without help.
TEST(CacheOutage, FailsFastThenRecovers) {
  // A server of its own can be stopped without disturbing tests that use the shared one, and it
  // also makes the fixed coin name below harmless, as no other test has keys there.
  testenv::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  utility::RedisOptions o;
  o.addr = server.addr();
  // The short limits keep a failing test quick and give the time check below its meaning: thirteen
  // operations that each waited 500 ms would take 6.5 seconds, well over the 3 seconds allowed.
  o.connect_timeout = 500ms;
  o.command_timeout = 500ms;
  o.connect_backoff = 100ms;
  RedisClient client(o);
  const std::string coin = "nexa";
  // This store also leaves the client with an open connection. The first operation after Stop
  // therefore meets a connection that has died, and later ones a refused connect.
  ASSERT_TRUE(StoreMinerCache(client, coin, "u", "m", "0", "retry", int64_t{1}));

  server.Stop();
  testenv::StderrCapture cap;
  auto start = std::chrono::steady_clock::now();
  std::string pk = MinerKey(coin, "u", "m", "0", "retry");
  std::string mk = MhsKey(coin, "u", "m", "0", "accepts");
  EXPECT_EQ(LoadIntCache(client, pk), 0);
  EXPECT_FALSE(StoreIntCache(client, pk, 2));
  EXPECT_EQ(LoadFloatCache(client, pk), 0.0);
  EXPECT_FALSE(StoreFloatCache(client, pk, 2));
  EXPECT_FALSE(LoadTimeCache(client, pk).found);
  EXPECT_FALSE(StoreTimeCache(client, pk, At(0)));
  EXPECT_FALSE(LoadMinerCache(client, coin, "u", "m", "0", "lastsubmit").has_value());
  EXPECT_FALSE(StoreMinerCache(client, coin, "u", "m", "0", "diff", 1.0));
  EXPECT_FALSE(StoreCacheMhsItem(client, mk, Item(0, 1)));
  EXPECT_FALSE(PopCacheMhsItem(client, mk).found);
  // Returns true although Redis is down, because the result reflects the name and not the pop. The
  // failed pop still logs, which is why the PopCacheMhsItem line appears twice in a row in the
  // expected list.
  EXPECT_TRUE(RemoveMhsCache(client, coin, "u", "m", "0", "accepts"));
  auto l = LoadMhsCache(client, coin, "u", "m", "0", "accepts");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(std::get<std::vector<CacheMhsItem>>(*l).empty());
  EXPECT_FALSE(StoreMhsCache(client, coin, "u", "m", "0", "starttime", At(0)));
  auto took = std::chrono::steady_clock::now() - start;
  // Thirteen operations; none waits for a time limit against a refusing port.
  EXPECT_LT(took, 3s);

  Lines lines = cap.Take();
  // Beginnings are compared because the cause after "redis: " differs between a lost connection
  // and a refused one. The lines have the tags of the operations underneath, so LoadMinerCache
  // shows as LoadTimeCache and StoreMinerCache as StoreFloatCache.
  const std::vector<std::string> want_prefix = {
      "[LoadIntCache]Error retrieving data from Redis: " + pk + ", redis: ",
      "[StoreIntCache]Error storing data in Redis: " + pk + ", redis: ",
      "[LoadFloatCache]Error retrieving data from Redis: " + pk + ", redis: ",
      "[StoreFloatCache]Error storing data in Redis: " + pk + ", redis: ",
      "[LoadTimeCache]Error retrieving data from Redis: " + pk + ", redis: ",
      "[StoreTimeCache]Error storing data in Redis: " + pk + ", redis: ",
      "[LoadTimeCache]Error retrieving data from Redis: " +
          MinerKey(coin, "u", "m", "0", "lastsubmit") + ", redis: ",
      "[StoreFloatCache]Error storing data in Redis: " + MinerKey(coin, "u", "m", "0", "diff") +
          ", redis: ",
      "[StoreCacheMhsItem]Error pushing data to Redis list: redis: ",
      "[PopCacheMhsItem]Error retrieving data from Redis list: redis: ",
      "[PopCacheMhsItem]Error retrieving data from Redis list: redis: ",
      "[LoadMhsCache]Error getting list values: redis: ",
      "[StoreTimeCache]Error storing data in Redis: " + MhsKey(coin, "u", "m", "0", "starttime") +
          ", redis: ",
  };
  // Has to stop the test on a mismatch, since the loop indexes want_prefix by the positions in
  // lines and lines.back() needs at least one line.
  ASSERT_EQ(lines.size(), want_prefix.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind(want_prefix[i], 0), 0u) << lines[i];
  // Past the pooled connection's own failure, the cause is the refused connect.
  EXPECT_NE(lines.back().find("redis: connect " + server.addr() + ": "), std::string::npos)
      << lines.back();

  ASSERT_TRUE(server.Start());
  bool back = false;
  // The first tries may still fail while the client finds its way back, so up to 100 are made with
  // 50 ms between them, about 5 seconds of waiting at most. The same client object is used
  // throughout; creating a new one would hide a client that never reconnects.
  for (int i = 0; i < 100 && !back; ++i) {
    back = StoreMinerCache(client, coin, "u", "m", "0", "retry", int64_t{3});
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back);
  auto v = LoadMinerCache(client, coin, "u", "m", "0", "retry");
  ASSERT_TRUE(v.has_value());
  // 3 was written after the restart, whereas 1 was stored before the stop and 2 was offered during
  // it, so the value can come from no other write.
  EXPECT_EQ(std::get<int64_t>(*v), 3);
}

}  // namespace
}  // namespace cache
