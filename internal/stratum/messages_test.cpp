#include "internal/stratum/messages.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/stratum/errors.h"

namespace stratum {
namespace {

template <typename R>
std::string Text(const R& r) {
  std::string out, err;
  EXPECT_TRUE(Marshal(r, out, &err)) << err;
  return out;
}

template <typename R>
std::string Failure(const R& r) {
  std::string out = "junk", err;
  EXPECT_FALSE(Marshal(r, out, &err));
  EXPECT_EQ(out, "");
  return err;
}

TEST(Messages, EveryRecordInItsExactForm) {
  Submit_ack ack;
  ack.ID = 7;
  Authorize_reply auth;
  auth.ID = 2;
  Subscribe_reply sub;
  sub.Result = {nullptr, "0000000000000000", 8};
  sub.ID = 1;
  SubscribeGpu_reply gpu;
  gpu.Result = {Value::array({Value::array({"mining.set_difficulty", 0.5}),
                              Value::array({"mining.notify", "00000000"})}),
                "00000000", 4};
  gpu.ID = 1;
  Difficulty_msg d;
  d.Params[0] = 1024;
  DifficultyNexaGpu_msg dn;
  dn.Params[0] = 0.5;
  ExtranonceSubscribeGpu_reply ex;
  ex.ID = 3.0;
  AlphExtranonce ae;
  ae.Params = {"000a"};
  Ping_msg ping;
  Ping_msg ping2;
  ping2.ID = 2;

  EXPECT_EQ(Text(ack), R"({"result":true,"id":7,"error":null})");
  EXPECT_EQ(Text(auth), R"({"result":true,"id":2,"error":null})");
  EXPECT_EQ(Text(sub), R"({"result":[null,"0000000000000000",8],"id":1,"error":null})");
  EXPECT_EQ(Text(gpu),
            R"({"jsonrpc":"2.0","result":[[["mining.set_difficulty",0.5],["mining.notify","00000000"]],"00000000",4],"id":1,"error":null})");
  EXPECT_EQ(Text(d), R"({"id":null,"method":"mining.set_difficulty","params":[1024]})");
  EXPECT_EQ(Text(dn), R"({"jsonrpc":"2.0","method":"mining.set_difficulty","params":[0.5],"id":null})");
  EXPECT_EQ(Text(ex), R"({"id":3,"jsonrpc":"2.0","result":true})");
  EXPECT_EQ(Text(ae), R"({"id":null,"method":"mining.set_extranonce","params":["000a"]})");
  EXPECT_EQ(Text(Reconnect_msg{}), R"({"id":null,"method":"client.reconnect","params":null})");
  EXPECT_EQ(Text(ping), R"({"id":0,"method":"mining.ping","params":null})");
  EXPECT_EQ(Text(ping2), R"({"id":2,"method":"mining.ping","params":null})");
}

TEST(Messages, ErrorReplyForEveryCode) {
  const std::vector<std::pair<int64_t, std::string>> table = {
      {19, "null"},
      {20, R"("Other/Unknown")"},
      {21, R"("Job not found")"},
      {22, R"("Duplicate share")"},
      {23, R"("Low difficulty share")"},
      {24, R"("Unauthorized worker")"},
      {25, R"("Not subscribed")"},
      {26, R"("Illegal method")"},
      {27, R"("Illegal params")"},
      {28, R"("Ip banned")"},
      {29, R"("Invalid username")"},
      {30, R"("Internal error")"},
      {31, R"("Time too old")"},
      {32, R"("Time too new")"},
      {33, R"("Invalid version mask")"},
      {34, R"("Job staled")"},
      {35, "null"},
      {0, "null"},
      {-1, "null"},
  };
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Text(MakeExceptionReply(5, code)), R"({"id":5,"result":null,"error":[)" +
                                                     std::to_string(code) + "," + text +
                                                     ",null]}");
  }
}

TEST(Messages, NumbersInTheirShortestForms) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {3, "3"},          {2.5, "2.5"},         {1e21, "1e+21"},     {1e20, "100000000000000000000"},
      {0, "0"},          {0.000001, "0.000001"}, {0.0000005, "5e-7"}, {1.5e-10, "1.5e-10"},
      {-4, "-4"},        {0.1, "0.1"},         {16384, "16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(MakeExceptionReply(c.v, 21)),
              std::string(R"({"id":)") + c.text + R"(,"result":null,"error":[21,"Job not found",null]})");
    Difficulty_msg d;
    d.Params[0] = c.v;
    EXPECT_EQ(Text(d),
              std::string(R"({"id":null,"method":"mining.set_difficulty","params":[)") + c.text + "]}");
  }
}

TEST(Messages, NonFiniteNumbersCannotBeWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Failure(MakeExceptionReply(nan, 20)), "json: unsupported value: NaN");
  Difficulty_msg d;
  d.Params[0] = inf;
  EXPECT_EQ(Failure(d), "json: unsupported value: +Inf");
  DifficultyNexaGpu_msg dn;
  dn.Params[0] = -inf;
  EXPECT_EQ(Failure(dn), "json: unsupported value: -Inf");
  ExtranonceSubscribeGpu_reply ex;
  ex.ID = nan;
  Failure(ex);
  Submit_ack ack;
  ack.ID = inf;
  Failure(ack);
  Ping_msg p;
  p.ID = nan;
  Failure(p);
  SubscribeGpu_reply gpu;
  gpu.Result = {Value::array({Value::array({"mining.set_difficulty", nan})}), "00000000", 4};
  Failure(gpu);
}

TEST(Messages, AnyValueUsesTheSameNumberForms) {
  std::string out;
  utility::json::Writer w(out);
  w.BeginArray();
  WriteValue(w, Value::array({nullptr, true, 4, 0.5, 1e21, "x", Value::array({"y"})}));
  w.Int(1);
  w.EndArray();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"([[null,true,4,0.5,1e+21,"x",["y"]],1])");

  std::string bad;
  utility::json::Writer wb(bad);
  WriteValue(wb, Value::array({std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_FALSE(wb.ok());
}

TEST(Messages, AuthorizeRequestDecodes) {
  Authorize_msg m;
  std::string err;
  ASSERT_TRUE(Unmarshal(R"({"id":4,"method":"mining.authorize","params":["abc.rig1","d=512"],"x":1})", m,
                        &err))
      << err;
  EXPECT_EQ(m.ID, Value(4.0));
  EXPECT_EQ(m.Method, "mining.authorize");
  EXPECT_EQ(m.Params, (std::vector<std::string>{"abc.rig1", "d=512"}));

  // A parameter that is not text stays empty and the decode reports it.
  Authorize_msg n;
  EXPECT_FALSE(Unmarshal(R"({"id":1,"METHOD":"mining.authorize","params":["abc.rig1",5]})", n, &err));
  EXPECT_EQ(n.Method, "mining.authorize");
  EXPECT_EQ(n.Params, (std::vector<std::string>{"abc.rig1", ""}));

  Authorize_msg o;
  EXPECT_FALSE(Unmarshal("not json", o, &err));
  EXPECT_FALSE(Unmarshal("[1,2]", o, &err));
  EXPECT_TRUE(Unmarshal("null", o, &err));
}

TEST(Messages, SubmitRequestDecodesOnlyTheObjectForm) {
  AlphSubmitNonce s;
  std::string err;
  ASSERT_TRUE(Unmarshal(
      R"({"id":9,"method":"mining.submit","params":{"jobId":"j1","fromGroup":0,"toGroup":3,"nonce":"00ff","worker":"abc.rig1","workerName":"w","extra":true}})",
      s, &err))
      << err;
  EXPECT_EQ(s.Id, Value(9.0));
  EXPECT_EQ(s.Method, "mining.submit");
  EXPECT_EQ(s.Params.JobID, "j1");
  EXPECT_EQ(s.Params.FromGroup, 0);
  EXPECT_EQ(s.Params.ToGroup, 3);
  EXPECT_EQ(s.Params.Nonce, "00ff");
  EXPECT_EQ(s.Params.Worker, "abc.rig1");
  EXPECT_EQ(s.Params.WorkerName, "w");

  const char* bad[] = {
      R"({"id":1,"method":"mining.submit","params":["abc.rig1","j1","00ff"]})",
      R"({"id":1,"method":"mining.submit","params":{"fromGroup":"0"}})",
      R"({"id":1,"method":"mining.submit","params":{"toGroup":1.5}})",
      R"({"id":1,"method":"mining.submit","params":{"nonce":5}})",
      R"({"id":1,"method":7})",
      "{",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    AlphSubmitNonce t;
    EXPECT_FALSE(Unmarshal(line, t, &err));
  }
}

}  // namespace
}  // namespace stratum
