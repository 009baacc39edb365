/*
 * Checks the JSON and hex forms of the job and block records, and that copying a job shares its
 * texts. The job tests decode literals into fresh records and compare fields, then feed wrong or
 * malformed text to see what is refused and which fields survive. Writing goes through a json
 * Writer onto a string, with ok() reporting failure. The block tests fill a record by hand and
 * compare the payload as one exact string. No test keeps state for another, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "internal/msg/block.h"
#include "internal/msg/job.h"
#include "internal/msg/shared_text.h"

namespace {

TEST(SharedText, CopiesShareOneBuffer) {
  msg::SharedText a(std::string(4096, 'a'));
  msg::SharedText b = a;
  // Pointers are compared because equal bytes would also be found if the copy had allocated its
  // own buffer.
  EXPECT_EQ(a.str().data(), b.str().data());
  EXPECT_EQ(b.size(), 4096u);
  // A default value holds no buffer at all; str() then returns the one static empty string, so the
  // reference stays usable.
  msg::SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.str(), "");
  EXPECT_TRUE(msg::SharedText("x") == "x");
}

// A stored job copy (a miner keeps up to 300) must not own heap copies of
// the job's texts: every text field points into the original's buffer.
TEST(JobRecord, CopiesShareEveryText) {
  const std::string h64(64, 'f'), e1 = "0100000000000000";
  msg::NexaStratumJob n;
  std::string err;
  ASSERT_TRUE(msg::DecodeNexaStratumJob(
      R"({"header":")" + h64 + R"(","nBits":"1d00ffff","target":")" + h64 +
          R"(","nonce":"0011223344556677","extranonce1":")" + e1 +
          R"(","extranonce2":"8899aabbccddeeff00"})",
      n, &err))
      << err;
  msg::AlphStratumJob a;
  ASSERT_TRUE(msg::DecodeAlphStratumJob(
      R"({"jobId":"0123456789abcdef0123","headerBlob":")" + h64 + R"(","txsBlob":")" + h64 +
          R"(","targetBlob":")" + h64 + R"(","nonce":"0011223344556677","extranonce1":")" + e1 +
          R"("})",
      a, &err))
      << err;

  using Record = std::variant<msg::NexaStratumJob, msg::AlphStratumJob>;
  // Building the variants copy-constructs both records, and these are the copies under test; n and
  // a stay alive as the originals.
  const Record rn(n), ra(a);
  const auto& cn = std::get<msg::NexaStratumJob>(rn);
  const auto& ca = std::get<msg::AlphStratumJob>(ra);
  struct Field {
    const char* name;
    const msg::SharedText& original;
    const msg::SharedText& copy;
  };
  const Field fields[] = {
      {"Header", n.Header, cn.Header},
      {"NBits", n.NBits, cn.NBits},
      {"Target", n.Target, cn.Target},
      {"Nonce", n.Nonce, cn.Nonce},
      {"Extranonce1", n.Extranonce1, cn.Extranonce1},
      {"Extranonce2", n.Extranonce2, cn.Extranonce2},
      {"JobId", a.JobId, ca.JobId},
      {"HeaderBlob", a.HeaderBlob, ca.HeaderBlob},
      {"TxsBlob", a.TxsBlob, ca.TxsBlob},
      {"TargetBlob", a.TargetBlob, ca.TargetBlob},
      {"alph Nonce", a.Nonce, ca.Nonce},
      {"alph Extranonce1", a.Extranonce1, ca.Extranonce1},
  };
  for (const Field& f : fields) {
    // Needed for the next check to mean anything: all empty texts return the same static string,
    // so their pointers would match without any sharing.
    EXPECT_FALSE(f.original.empty()) << f.name;
    EXPECT_EQ(f.copy.view().data(), f.original.view().data()) << f.name;
  }

  // Changing a copy's text leaves the original alone.
  msg::NexaStratumJob changed = n;
  // The assignment replaces only this object's pointer with one to a new buffer; the bytes that n
  // still refers to are never written.
  changed.Nonce = "ffff";
  EXPECT_EQ(n.Nonce, "0011223344556677");
  EXPECT_EQ(changed.Nonce, "ffff");
}

TEST(NexaJob, DecodesEveryKeyAndForcesNothing) {
  msg::NexaStratumJob j;
  std::string err;
  // The eleven values differ from each other, so a key read into the wrong field shows up. The
  // array under "other" must be skipped without an error, and short texts such as "00ff" pass
  // because decoding checks neither length nor digits.
  ASSERT_TRUE(msg::DecodeNexaStratumJob(
      R"({"header":"ab01","nBits":"1d00ffff","id":7,"timestamp":1700000000,)"
      R"("target":"00ff","height":12,"nonce":"n","extranonce1":"e1",)"
      R"("extranonce2_size":4,"extranonce2":"e2","diff":1.5,"other":[1]})",
      j, &err))
      << err;
  EXPECT_EQ(j.Header, "ab01");
  EXPECT_EQ(j.NBits, "1d00ffff");
  EXPECT_EQ(j.Id, 7u);
  EXPECT_EQ(j.CurTime, 1700000000u);
  EXPECT_EQ(j.Target, "00ff");
  EXPECT_EQ(j.Height, 12u);
  EXPECT_EQ(j.Nonce, "n");
  EXPECT_EQ(j.Extranonce1, "e1");
  EXPECT_EQ(j.Extranonce2_size, 4u);
  EXPECT_EQ(j.Extranonce2, "e2");
  EXPECT_EQ(j.JobDifficulty, 1.5);
}

TEST(NexaJob, KeysMatchWithoutRegardToCase) {
  msg::NexaStratumJob j;
  std::string err;
  // None of these keys has the exact spelling (header, nBits, height), so each one depends on the
  // case-insensitive fallback.
  ASSERT_TRUE(msg::DecodeNexaStratumJob(R"({"HEADER":"aa","NBITS":"b","Height":3})", j, &err));
  EXPECT_EQ(j.Header, "aa");
  EXPECT_EQ(j.NBits, "b");
  EXPECT_EQ(j.Height, 3u);
}

TEST(NexaJob, WrongKindsFailButFillTheRest) {
  struct Case {
    const char* name;
    const char* text;
  };
  // 4294967296 is 2^32, one more than Height can hold, and must be refused, not wrapped to 0.
  // Numbers and texts are not converted into each other either.
  const Case cases[] = {
      {"negative height", R"({"header":"aa","height":-1})"},
      {"fractional height", R"({"header":"aa","height":1.5})"},
      {"height too large", R"({"header":"aa","height":4294967296})"},
      {"header not text", R"({"header":"aa","nBits":5})"},
      {"text for a number", R"({"header":"aa","id":"7"})"},
  };
  for (const Case& c : cases) {
    msg::NexaStratumJob j;
    std::string err;
    EXPECT_FALSE(msg::DecodeNexaStratumJob(c.text, j, &err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
    // A failure does not clear the record, so a caller has to go by the return value and not by
    // fields that look filled.
    EXPECT_EQ(j.Header, "aa") << c.name;
  }
}

TEST(NexaJob, NotJsonOrNotAnObjectFails) {
  // The first two are not complete JSON; the other three parse, but their top value is an array, a
  // text or a number.
  for (const char* text : {"", "{", "[1,2]", "\"job\"", "12"}) {
    msg::NexaStratumJob j;
    std::string err;
    EXPECT_FALSE(msg::DecodeNexaStratumJob(text, j, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

TEST(AlphJob, DecodeAndWriteExactBytes) {
  msg::AlphStratumJob j;
  std::string err;
  ASSERT_TRUE(msg::DecodeAlphStratumJob(
      R"({"jobId":"j1","fromGroup":0,"toGroup":1,"headerBlob":"hh","txsBlob":"tt",)"
      R"("height":9,"targetBlob":"ff","diff":2,"nonce":"","extranonce1":"","extranonce2_size":0})",
      j, &err))
      << err;
  EXPECT_EQ(j.JobId, "j1");
  EXPECT_EQ(j.ToGroup, 1u);
  EXPECT_EQ(j.TxsBlob, "tt");

  // Difficulty, nonce and extranonce1 stay at their defaults here, to show that zero and empty
  // members are written out and not left away.
  msg::AlphStratumJob p;
  p.JobId = j.JobId;
  p.HeaderBlob = j.HeaderBlob;
  p.TxsBlob = j.TxsBlob;
  p.Height = j.Height;
  p.FromGroup = j.FromGroup;
  p.ToGroup = j.ToGroup;
  p.TargetBlob = "0123";
  std::string out;
  utility::json::Writer w(out);
  msg::WriteAlphStratumJob(w, p);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"jobId":"j1","fromGroup":0,"toGroup":1,"headerBlob":"hh","txsBlob":"tt",)"
            R"("height":9,"targetBlob":"0123","diff":0,"nonce":"","extranonce1":"",)"
            R"("extranonce2_size":0})");
}

TEST(AlphJob, NonFiniteDifficultyCannotBeWritten) {
  msg::AlphStratumJob p;
  // JSON has no form for NaN, so the failure must come through ok().
  p.JobDifficulty = std::nan("");
  std::string out;
  utility::json::Writer w(out);
  msg::WriteAlphStratumJob(w, p);
  EXPECT_FALSE(w.ok());
}

TEST(BlockMsg, NexaPayloadExactBytes) {
  msg::BlockNexaMsg m;
  m.Id = 42;
  m.User = "u";
  m.Miner = "rig";
  m.Index = "0";
  m.Header = "abcd";
  m.Nonce = "0011";
  m.Pow = std::string(64, 'f');
  m.SubIdx = 1;
  std::string out;
  // Both counters follow the closing brace without a separator, eight hex digits each: 1 gives
  // 01000000, then 0 gives 00000000.
  ASSERT_TRUE(msg::BlockNexaPayload(m, 1, 0, out));
  EXPECT_EQ(out, R"({"id":42,"user":"u","miner":"rig","index":"0","header":"abcd",)"
                 R"("nonce":"0011","pow":")" +
                     std::string(64, 'f') + R"(","subidx":1})" + "0100000000000000");
}

TEST(BlockMsg, AlphPayloadExactBytes) {
  msg::BlockAlphMsg m;
  m.Id = "j";
  m.User = "u";
  m.Miner = "m";
  m.Index = "0";
  m.FromGroup = 2;
  m.ToGroup = 3;
  m.Header = "hh";
  m.Nonce = "nn";
  m.Hash = "00";
  m.SubIdx = 5;
  std::string out;
  // 256 is 0x00000100, so with the low byte first it reads 00010000; 2 follows as 02000000. The
  // "txs" text is not set and still appears as an empty string.
  ASSERT_TRUE(msg::BlockAlphPayload(m, 256, 2, out));
  EXPECT_EQ(out, R"({"id":"j","user":"u","miner":"m","index":"0","fromGroup":2,"toGroup":3,)"
                 R"("header":"hh","nonce":"nn","txs":"","hash":"00","subidx":5})"
                 "0001000002000000");
}

TEST(BlockMsg, LittleEndianCounters) {
  EXPECT_EQ(msg::Uint32LeHex(1), "01000000");
  EXPECT_EQ(msg::Uint32LeHex(256), "00010000");
  // The same in either byte order, so this one checks the width and the lower-case digits at the
  // top of the range.
  EXPECT_EQ(msg::Uint32LeHex(0xffffffffu), "ffffffff");
}

}  // namespace
