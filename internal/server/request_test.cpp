#include "internal/server/request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace server {
namespace {

TEST(TrimLine, AsciiWhiteSpaceOnBothEnds) {
  EXPECT_EQ(TrimLine(" \t{\"a\":1}\r\n"), "{\"a\":1}");
  EXPECT_EQ(TrimLine("\n"), "");
  EXPECT_EQ(TrimLine("  \v\f "), "");
  EXPECT_EQ(TrimLine("a b"), "a b");
}

// Unicode white space goes too; other characters, and bytes that are no
// valid UTF-8, stay.
TEST(TrimLine, UnicodeWhiteSpaceOnBothEnds) {
  const char* spaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (const char* sp : spaces) {
    const std::string s = sp;
    EXPECT_EQ(TrimLine(s + "{}" + s), "{}") << s;
    EXPECT_EQ(TrimLine(s + " \t" + s + "{}\r" + s + "\n"), "{}") << s;
    EXPECT_EQ(TrimLine(s + s), "") << s;
  }
  const std::pair<std::string, std::string> kept[] = {
      {"\xe2\x80\x8b{}\xe2\x80\x8b", "\xe2\x80\x8b{}\xe2\x80\x8b"},  // U+200B is no space
      {"\xef\xbb\xbf{}", "\xef\xbb\xbf{}"},                          // nor the byte-order mark
      {"\xe1\xa0\x8e{}", "\xe1\xa0\x8e{}"},                          // nor U+180E
      {"\xa0{}\x85", "\xa0{}\x85"},                                  // lone continuation bytes
      {"{}\xc2", "{}\xc2"},                                          // a cut sequence
      {"\xe0\x80\xa0{}", "\xe0\x80\xa0{}"},                          // overlong U+0020
      {"{}\xe2\x80", "{}\xe2\x80"},
      {"\xc3\xa9{}\xc3\xa9", "\xc3\xa9{}\xc3\xa9"},
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},
  };
  for (const auto& [line, want] : kept) EXPECT_EQ(TrimLine(line), want) << line;
}

struct Case {
  const char* line;
  RequestKind kind;
  double id;
};

TEST(ParseLine, Dispatch) {
  const Case cases[] = {
      // Not one JSON object.
      {"", RequestKind::kUndecodable, 0},
      {"[1,2]", RequestKind::kUndecodable, 0},
      {"42", RequestKind::kUndecodable, 0},
      {"\"mining.pong\"", RequestKind::kUndecodable, 0},
      {"{\"id\":1", RequestKind::kUndecodable, 0},
      {"{} {}", RequestKind::kUndecodable, 0},
      {"\x01\xff\xfe", RequestKind::kUndecodable, 0},
      // Null reads as an object with no members.
      {"null", RequestKind::kIgnored, 0},
      {"{}", RequestKind::kIgnored, 0},
      // Methods the loop does not name, and names differing in case.
      {"{\"id\":1,\"method\":\"mining.notify\"}", RequestKind::kIgnored, 0},
      {"{\"id\":1,\"method\":\"Mining.Subscribe\"}", RequestKind::kIgnored, 0},
      {"{\"id\":1,\"Method\":\"mining.subscribe\"}", RequestKind::kIgnored, 0},
      // Known methods with their ids.
      {"{\"id\":7,\"method\":\"mining.subscribe\",\"params\":[]}", RequestKind::kSubscribe, 7},
      {"{\"id\":2.5,\"method\":\"mining.authorize\",\"params\":[\"a.b\",\"x\"]}",
       RequestKind::kAuthorize, 2.5},
      {"{\"id\":-3,\"method\":\"mining.extranonce.subscribe\"}", RequestKind::kExtranonceSubscribe,
       -3},
      {"{\"id\":1e21,\"method\":\"mining.subscribe\"}", RequestKind::kSubscribe, 1e21},
      // An id that is absent or not a number.
      {"{\"method\":\"mining.subscribe\"}", RequestKind::kBadRequest, 0},
      {"{\"id\":\"1\",\"method\":\"mining.authorize\"}", RequestKind::kBadRequest, 0},
      {"{\"id\":null,\"method\":\"mining.extranonce.subscribe\"}", RequestKind::kBadRequest, 0},
      {"{\"id\":[1],\"method\":\"mining.submit\",\"params\":{}}", RequestKind::kBadRequest, 0},
      // Pongs.
      {"{\"id\":1,\"method\":\"mining.pong\"}", RequestKind::kPong, 0},
      {"{\"method\":\"mining.pong\"}", RequestKind::kPong, 0},
      {"{\"id\":1,\"result\":\"pong\"}", RequestKind::kPong, 0},
      {"{\"id\":1,\"result\":\"mining.pong\"}", RequestKind::kPong, 0},
      {"{\"id\":1,\"method\":5,\"result\":\"pong\"}", RequestKind::kPong, 0},
      {"{\"id\":1,\"method\":\"x\",\"result\":\"pong\"}", RequestKind::kIgnored, 0},
      {"{\"id\":1,\"result\":\"Pong\"}", RequestKind::kIgnored, 0},
      {"{\"id\":1,\"result\":true}", RequestKind::kIgnored, 0},
      // alph_submitHashrate needs a list whose second member is text.
      {"{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":[\"w\",\"123\"]}",
       RequestKind::kSubmitHashrate, 4},
      {"{\"method\":\"alph_submitHashrate\",\"params\":[\"w\",\"0\",3]}",
       RequestKind::kSubmitHashrate, 0},
      {"{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":[\"w\"]}",
       RequestKind::kBadRequest, 4},
      {"{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":[\"w\",12]}",
       RequestKind::kBadRequest, 4},
      {"{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":{\"a\":\"b\"}}",
       RequestKind::kBadRequest, 4},
      // mining.submit: the object form, or no reply at all.
      {"{\"id\":9,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"j\",\"nonce\":\"00\","
       "\"worker\":\"u.w\"}}",
       RequestKind::kSubmit, 9},
      {"{\"id\":9,\"method\":\"mining.submit\",\"params\":[\"u.w\",\"j\",\"00\"]}",
       RequestKind::kSubmitUndecodable, 0},
      {"{\"id\":9,\"method\":\"mining.submit\",\"params\":{\"fromGroup\":\"1\"}}",
       RequestKind::kSubmitUndecodable, 0},
      {"{\"method\":\"mining.submit\",\"params\":{\"jobId\":\"j\"}}", RequestKind::kBadRequest, 0},
      // Text with invalid UTF-8 or a lone surrogate still decodes, so the
      // request reaches its handler with its own id.
      {"{\"id\":5,\"method\":\"mining.authorize\",\"params\":[\"abc\xff.rig1\",\"x\"]}",
       RequestKind::kAuthorize, 5},
      {"{\"id\":6,\"method\":\"mining.authorize\",\"params\":[\"abc.rig\\ud800\",\"x\"]}",
       RequestKind::kAuthorize, 6},
      {"{\"id\":7,\"method\":\"mining.subscribe\",\"params\":[\"\xc0\xafminer\"]}",
       RequestKind::kSubscribe, 7},
      {"{\"id\":8,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"j\\udc00\",\"nonce\":\"00\"}}",
       RequestKind::kSubmit, 8},
  };
  for (const Case& c : cases) {
    Request r = ParseLine(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.id, c.id) << c.line;
  }
}

// Text with invalid UTF-8 or a lone surrogate reads as U+FFFD.
TEST(ParseLine, InvalidTextReadsAsReplacementCharacter) {
  Request r = ParseLine(
      "{\"id\":8,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"j\\udc00\",\"nonce\":\"0\xff\"}}");
  ASSERT_EQ(r.kind, RequestKind::kSubmit);
  EXPECT_EQ(r.submit.Params.JobID, "j\xEF\xBF\xBD");
  EXPECT_EQ(r.submit.Params.Nonce, "0\xEF\xBF\xBD");
}

// A line is read the same whether its text needed repair or not: valid
// text (multi-byte characters, surrogate pairs, escapes that only look
// like a surrogate) stays as sent, invalid text reads as U+FFFD, and a line
// that is no JSON even after the repair reports the syntax fault, not the
// bytes the repair replaced.
TEST(ParseLine, RepairedAndUnrepairedText) {
  const std::string R = "\xEF\xBF\xBD";
  const std::string head = "{\"id\":3,\"method\":\"mining.submit\",\"params\":{\"nonce\":\"00\",\"jobId\":\"";
  struct Case {
    std::string job;   // the jobId text as sent
    std::string want;  // as read
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\\\ud800", "\\ud800"},
      {"a\\\"b", "a\"b"},
      {"\\u00e9", "\xc3\xa9"},
      {"a\xff", "a" + R},
      {"\xe2\x82", R + R},
      {"\\ud800", R},
      {"\\udc00\xc3\xa9", R + "\xc3\xa9"},
      {"\\ud83d\\ude00\xff\\ud800", "\xf0\x9f\x98\x80" + R + R},
  };
  for (const Case& c : cases) {
    const std::string line = head + c.job + "\"}}";
    Request r = ParseLine(line);
    ASSERT_EQ(r.kind, RequestKind::kSubmit) << line << ": " << r.error;
    EXPECT_EQ(r.id, 3) << line;
    EXPECT_EQ(r.submit.Params.JobID, c.want) << line;
    EXPECT_EQ(r.submit.Params.Nonce, "00") << line;
  }
  for (const std::string& bad : {head + "a\xff\"},}", head + "\\ud800\"}", std::string("[\"\xff\"\xff]")}) {
    Request r = ParseLine(bad);
    EXPECT_EQ(r.kind, RequestKind::kUndecodable) << bad;
    EXPECT_FALSE(r.error.empty()) << bad;
    EXPECT_EQ(r.error.find("UTF-8"), std::string::npos) << bad << ": " << r.error;
    EXPECT_EQ(r.error.find("surrogate"), std::string::npos) << bad << ": " << r.error;
  }
}

TEST(ParseLine, NexaListFormSubmit) {
  const std::string head = "{\"id\":4,\"method\":\"mining.submit\",\"params\":";
  struct ListCase {
    std::string params;
    RequestKind kind;
    double id;
  } cases[] = {
      {"[\"user1.rig1\",\"0000001a\",\"aabbccdd\",\"65a1b2c3\",\"0011223344556677\"]}",
       RequestKind::kSubmit, 4},
      {"[\"\",\"\",\"\",\"\",\"\"]}", RequestKind::kSubmit, 4},
      {"[\"a.b\",\"j\",\"00\"]}", RequestKind::kBadRequest, 4},
      {"[]}", RequestKind::kBadRequest, 4},
      {"[\"a.b\",\"j\",\"e2\",\"t\",\"n\",\"x\"]}", RequestKind::kBadRequest, 4},
      {"[\"a.b\",\"j\",\"e2\",\"t\",1]}", RequestKind::kBadRequest, 4},
      {"[\"a.b\",\"j\",null,\"t\",\"n\"]}", RequestKind::kBadRequest, 4},
      {"[\"a.b\",[\"j\"],\"e2\",\"t\",\"n\"]}", RequestKind::kBadRequest, 4},
      // The object form keeps working; other kinds of params are as before.
      {"{\"worker\":\"a.b\",\"jobId\":\"j\",\"nonce\":\"00\"}}", RequestKind::kSubmit, 4},
      {"\"a.b\"}", RequestKind::kSubmitUndecodable, 0},
  };
  for (const ListCase& c : cases) {
    const std::string line = head + c.params;
    Request r = ParseLine(line, SubmitForm::kObjectOrList);
    EXPECT_EQ(r.kind, c.kind) << line;
    EXPECT_EQ(r.id, c.id) << line;
    // "alph" reads the object form only: a list is not answered.
    if (c.params.front() == '[') {
      EXPECT_EQ(ParseLine(line).kind, RequestKind::kSubmitUndecodable) << line;
    }
  }

  Request r = ParseLine(head + cases[0].params, SubmitForm::kObjectOrList);
  EXPECT_EQ(r.submit.Params.Worker, "user1.rig1");
  EXPECT_EQ(r.submit.Params.JobID, "0000001a");
  EXPECT_EQ(r.extranonce2, "aabbccdd");
  EXPECT_EQ(r.ntime, "65a1b2c3");
  EXPECT_EQ(r.submit.Params.Nonce, "0011223344556677");
  // Without a numeric id the list form is refused like the object form.
  r = ParseLine("{\"method\":\"mining.submit\",\"params\":[\"a\",\"b\",\"c\",\"d\",\"e\"]}",
                SubmitForm::kObjectOrList);
  EXPECT_EQ(r.kind, RequestKind::kBadRequest);
  EXPECT_EQ(r.id, 0);
  // The object form carries no extranonce2 and no time.
  r = ParseLine(head + "{\"worker\":\"a.b\",\"jobId\":\"j\",\"nonce\":\"00\"}}",
                SubmitForm::kObjectOrList);
  EXPECT_EQ(r.extranonce2, "");
  EXPECT_EQ(r.ntime, "");
}

TEST(ParseLine, SubmitFieldsAndHashrateText) {
  Request r = ParseLine(
      "{\"id\":3,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"abc\",\"fromGroup\":1,"
      "\"toGroup\":2,\"nonce\":\"00ff\",\"worker\":\"user1.rig1\",\"workerName\":\"n\",\"x\":1}}");
  ASSERT_EQ(r.kind, RequestKind::kSubmit);
  EXPECT_EQ(r.submit.Params.JobID, "abc");
  EXPECT_EQ(r.submit.Params.Nonce, "00ff");
  EXPECT_EQ(r.submit.Params.Worker, "user1.rig1");
  EXPECT_EQ(r.submit.Params.FromGroup, 1);
  EXPECT_EQ(r.submit.Params.ToGroup, 2);

  r = ParseLine("{\"id\":1,\"method\":\"alph_submitHashrate\",\"params\":[\"w\",\"ab c\"]}");
  ASSERT_EQ(r.kind, RequestKind::kSubmitHashrate);
  EXPECT_EQ(r.hashrate, "ab c");
}

// Random bytes, and valid requests with bytes flipped, cut or repeated:
// every line gets a kind and nothing throws or crashes.
TEST(ParseLine, SurvivesGarbage) {
  const std::string seeds[] = {
      "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"abc.rig1\",\"d=512\"]}",
      "{\"id\":9,\"method\":\"mining.submit\",\"params\":{\"jobId\":\"j\",\"nonce\":\"00\"}}",
      "{\"id\":4,\"method\":\"alph_submitHashrate\",\"params\":[\"w\",\"123\"]}",
      "{\"id\":1,\"result\":\"pong\"}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "{\"id\":1e999,\"method\":\"mining.subscribe\"}",
      "{\"id\":-0,\"method\":\"mining.subscribe\",\"params\":\"\\u0000\\ud800\"}",
  };
  std::mt19937_64 rng(12345);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  for (int i = 0; i < 50000; i++) {
    std::string line;
    if (i % 4 == 0) {
      size_t n = rng() % 255;
      for (size_t k = 0; k < n; k++) line.push_back(byte());
    } else {
      line = seeds[rng() % std::size(seeds)];
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !line.empty(); e++) {
        size_t at = rng() % line.size();
        switch (rng() % 4) {
          case 0: line[at] = byte(); break;
          case 1: line.erase(at, 1 + rng() % 8); break;
          case 2: line.insert(at, line.substr(0, rng() % (line.size() - at + 1))); break;
          case 3: line.resize(at); break;
        }
      }
      if (line.size() > 255) line.resize(255);
    }
    Request r = ParseLine(TrimLine(line));
    ASSERT_GE(static_cast<int>(r.kind), 0);
    if (r.kind == RequestKind::kUndecodable) {
      ASSERT_EQ(r.id, 0) << line;
    }
  }
}

}  // namespace
}  // namespace server
