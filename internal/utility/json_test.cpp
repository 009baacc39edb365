#include "internal/utility/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace utility::json {
namespace {

TEST(JsonDouble, ShortestFormTable) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.5, "0.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {5e-7, "5e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-8, "-2.5e-8"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {4294967296.0, "4294967296"},
      {0.06152344, "0.06152344"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.v), c.want) << c.v;
  }
}

TEST(JsonDouble, NonFiniteRefused) {
  std::string s = "x";
  EXPECT_FALSE(AppendDouble(s, std::nan("")));
  EXPECT_FALSE(AppendDouble(s, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendDouble(s, -std::numeric_limits<double>::infinity()));
  EXPECT_EQ(s, "x");

  std::string out;
  Writer w(out);
  w.BeginObject().Member("a", 1.0).Member("b", std::nan("")).EndObject();
  EXPECT_FALSE(w.ok());
}

TEST(JsonDouble, RoundTripsRandomValues) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s = FormatDouble(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(JsonWriter, CompactMembersInOrderWithNullAndNesting) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Member("id", 7)
      .Key("result").Null()
      .Key("error").BeginArray().Int(21).String("Job not found").Null().EndArray()
      .Member("ok", true)
      .Member("diff", 0.25)
      .Key("empty").BeginObject().EndObject()
      .Key("list").BeginArray().EndArray()
      .EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"id":7,"result":null,"error":[21,"Job not found",null],"ok":true,"diff":0.25,"empty":{},"list":[]})");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  AppendString(out, std::string("a\"b\\c\n\r\t\x01<>&\xc3\xa9\xff", 15));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\u0001<>&\xc3\xa9\xEF\xBF\xBD\"");
  Value v;
  EXPECT_TRUE(Parse(out, v));
}

TEST(JsonWriter, UnbalancedFails) {
  std::string out;
  Writer w(out);
  w.EndObject();
  EXPECT_FALSE(w.ok());
  std::string o2;
  Writer w2(o2);
  w2.BeginObject().Key("a").EndObject();
  EXPECT_FALSE(w2.ok());
}

TEST(JsonReader, ExactKeyFirstThenCaseInsensitive) {
  Value v;
  ASSERT_TRUE(Parse(R"({"COIN":"x","coin":"nexa","Other":1})", v));
  ObjectReader r(v);
  std::string coin;
  r.Get("coin", coin);
  EXPECT_EQ(coin, "nexa");

  ASSERT_TRUE(Parse(R"({"Coin":"alph"})", v));
  ObjectReader r2(v);
  coin.clear();
  r2.Get("coin", coin);
  EXPECT_EQ(coin, "alph");
  EXPECT_TRUE(r2.ok());
}

TEST(JsonReader, MissingLeavesZeroWrongKindReportsButOthersFilled) {
  Value v;
  ASSERT_TRUE(Parse(R"({"a":"text","b":2.5,"c":true,"d":"notanumber","e":5,"n":null,"f":1.5})", v));
  ObjectReader r(v);
  std::string a;
  double b = 0, d = 0;
  bool c = false;
  int64_t e = 0, missing = 0, f = 0;
  int32_t n = 3;
  r.Get("a", a);
  r.Get("d", d);  // wrong kind: error, left as is
  r.Get("b", b);
  r.Get("c", c);
  r.Get("e", e);
  r.Get("zz", missing);
  r.Get("n", n);
  r.Get("f", f);  // fractional number into an integer: error
  EXPECT_EQ(a, "text");
  EXPECT_EQ(b, 2.5);
  EXPECT_TRUE(c);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(e, 5);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(f, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("\"d\""), std::string::npos) << r.error();
}

TEST(JsonReader, IntegerRanges) {
  Value v;
  ASSERT_TRUE(Parse(R"({"big":4294967296,"neg":-1,"u":18446744073709551615})", v));
  ObjectReader r(v);
  int32_t big = 0;
  uint32_t neg = 0;
  uint64_t u = 0;
  r.Get("big", big);
  EXPECT_FALSE(r.ok());
  ObjectReader r2(v);
  r2.Get("neg", neg);
  EXPECT_FALSE(r2.ok());
  ObjectReader r3(v);
  r3.Get("u", u);
  EXPECT_TRUE(r3.ok());
  EXPECT_EQ(u, 18446744073709551615ull);
}

TEST(JsonReader, NestedObjectsCarryErrors) {
  Value v;
  ASSERT_TRUE(Parse(R"({"host":{"Listen":"0.0.0.0:1","auth":"yes"},"zmq":{"pub":"@tcp://x"}})", v));
  ObjectReader r(v);
  std::string listen, pub;
  bool auth = false;
  r.Object("host", [&](ObjectReader& h) {
    h.Get("listen", listen);
    h.Get("auth", auth);
  });
  r.Object("zmq", [&](ObjectReader& z) { z.Get("pub", pub); });
  EXPECT_EQ(listen, "0.0.0.0:1");
  EXPECT_EQ(pub, "@tcp://x");
  EXPECT_FALSE(auth);
  EXPECT_FALSE(r.ok());
}

TEST(JsonReader, NonObjectAndBadText) {
  Value v;
  std::string err;
  EXPECT_FALSE(Parse("{\"a\":", v, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(Parse("", v));
  EXPECT_FALSE(Parse(std::string("\x00\xff", 2), v));
  ASSERT_TRUE(Parse("[1,2]", v));
  ObjectReader r(v);
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(Parse("null", v));
  ObjectReader r2(v);
  EXPECT_TRUE(r2.ok());
}

// Take moves a text out of a mutable document (exact key first, then any
// letter case, also in nested objects) and copies from a const one.
TEST(JsonReader, TakeMovesTextOutOfAMutableDocument) {
  const std::string long_text(40, 'n');
  Value doc;
  ASSERT_TRUE(Parse("{\"a\":\"" + long_text + "\",\"P\":{\"Nonce\":\"" + long_text +
                        "\",\"k\":1}}",
                    doc));
  std::string a, nonce, k = "kept";
  ObjectReader r(doc);
  r.Take("a", a);
  r.Object("p", [&](ObjectReader& p) {
    p.Take("nonce", nonce);
    p.Take("k", k);
  });
  EXPECT_EQ(a, long_text);
  EXPECT_EQ(nonce, long_text);
  EXPECT_EQ(k, "kept");
  EXPECT_EQ(r.error(), "json: cannot read number into field \"k\" of type string");
  EXPECT_EQ(doc.at("a").get<std::string>(), "");
  EXPECT_EQ(doc.at("P").at("Nonce").get<std::string>(), "");

  Value other;
  ASSERT_TRUE(Parse("{\"a\":\"" + long_text + "\"}", other));
  const Value& frozen = other;
  ObjectReader c(frozen);
  std::string copy;
  c.Take("a", copy);
  EXPECT_EQ(copy, long_text);
  EXPECT_EQ(other.at("a").get<std::string>(), long_text);
}

// Text members holding invalid UTF-8 or a lone surrogate escape still
// decode: each invalid byte and each lone surrogate reads as U+FFFD.
TEST(JsonReader, InvalidTextReadsAsReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\xff" "b\"", "a" + R + "b"},
      {"\"\xff\xfe\"", R + R},
      {"\"\xc3\"", R},                          // cut two-byte sequence
      {"\"\xe2\x82x\"", R + R + "x"},           // cut three-byte sequence
      {"\"\xc0\x80\"", R + R},                  // overlong NUL
      {"\"\xed\xa0\x80\"", R + R + R},          // surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", R + R + R + R},  // above U+10FFFF
      {"\"\\ud800\"", R},
      {"\"\\udc00\"", R},
      {"\"\\ud800x\"", R + "x"},
      {"\"\\ud800\\u0041\"", R + "A"},
      {"\"\\ud800\\ud800\\udc00\"", R + "\xF0\x90\x80\x80"},
      {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},  // a valid pair stays
      {"\"\\\\ud800\"", "\\ud800"},                // an escaped backslash, no escape
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& [text, want] : cases) {
    Value v;
    std::string err;
    ASSERT_TRUE(Parse(text, v, &err)) << text << ": " << err;
    ASSERT_TRUE(v.is_string()) << text;
    EXPECT_EQ(v.get<std::string>(), want) << text;
  }
  // Also in keys and nested members; the rest of the document is intact.
  Value v;
  ASSERT_TRUE(Parse("{\"k\xff\":[\"\\udfff\",1],\"b\":\"ok\"}", v));
  EXPECT_EQ(v.at("k" + R).at(0).get<std::string>(), R);
  EXPECT_EQ(v.at("b").get<std::string>(), "ok");
  // Invalid bytes outside text, control bytes inside it and bad escapes
  // stay errors.
  for (const std::string bad : {"\xff", "[1,\xff]", "\"a\x01\"", "\"\\ud80\"", "\"\\x\""}) {
    EXPECT_FALSE(Parse(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace utility::json
