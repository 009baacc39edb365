/*
 * Drives nexa jobs from bus text to the bytes a miner reads, and checks what is kept on the way.
 * HandleJobMsg decodes the JSON, stores the job in the server context and passes it to the miners
 * registered there. Each notified miner gets a line and a record in its job map under the id just
 * sent. Most tests therefore create miners first, feed jobs, then compare the peer's bytes with
 * lines built by hand and look the record up by id. Ids count per miner from 0, so the n-th notify
 * of a new miner carries n-1. The last test uses real loopback sockets and a separate intake
 * thread.
 */
#include "internal/server/nexa/notify.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "internal/server/coin/miner_log.h"
#include "internal/server/coin/job_fanout.h"
#include "internal/server/coin/wire_miner_testutil.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/protocol.h"
#include "internal/utility/tcp_listener.h"
#include "tests/support/testenv.h"

namespace nexa {
namespace {

using coin::testutil::WireMiner;

// 64 hex digits, the text of a 32-byte header.
const std::string kHeader(64, 'a');

// A bus message in which just the height and the extranonce2 size vary. Header, nBits and
// timestamp stay fixed, so a changed clean flag between two jobs cannot come from them.
std::string Job(uint32_t height, uint64_t extranonce2_size = 4) {
  return R"({"header":")" + kHeader + R"(","nBits":"1d00ffff","id":7,"timestamp":1700000000,)"
         R"("target":"00000000ffff0000000000000000000000000000000000000000000000000000",)"
         R"("height":)" + std::to_string(height) +
         R"(,"extranonce2_size":)" + std::to_string(extranonce2_size) + "}";
}

// Expected plain line, put together by hand and not with EncodeLine, so that an encoder error
// cannot cancel itself out in the comparison. The timestamp and the flag are bare JSON values, not
// strings.
std::string Plain(const std::string& id, const std::string& header, const std::string& nbits,
                  uint64_t ts, bool clean) {
  return R"({"id":null,"method":"mining.notify","params":[")" + id + R"(",")" + header +
         R"(",")" + nbits + R"(",)" + std::to_string(ts) + "," + (clean ? "true" : "false") +
         "]}\n";
}

// Expected GPU line. It has no place for the clean flag, so tests with a GPU protocol cannot see
// that flag on the wire.
std::string Gpu(const std::string& id, const std::string& header, uint32_t height,
                const std::string& nbits) {
  return R"({"jsonrpc":"2.0","id":null,"method":"mining.notify","params":[")" + id + R"(",")" +
         header + R"(",)" + std::to_string(height) + R"(,")" + nbits + "\"]}\n";
}

// Gives each test its own server context, so job state and registered miners do not carry over
// from one test to the next.
class NexaNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Logg = coin::testutil::QuietLogger();
    logg = server.Logg;
  }
  coin::ServerContext server;
  coin::FanOutList fanout;  // the job intake's list
};

TEST(NexaNotifyLine, ExactBytesOfBothForms) {
  Notify_msg_nexa plain;
  plain.Params = {"0000001a", "abcd", "1d00ffff", 1700000000, true};
  std::string line;
  ASSERT_TRUE(EncodeLine(plain, line));
  EXPECT_EQ(line,
            R"({"id":null,"method":"mining.notify","params":["0000001a","abcd","1d00ffff",1700000000,true]})"
            "\n");
  Notify_msg_nexa_gpu gpu;
  gpu.Params = {"0000001a", "abcd", 4242, "1d00ffff"};
  // Reuses the buffer that still holds the plain line: the encoder has to replace it, not append
  // to it.
  ASSERT_TRUE(EncodeLine(gpu, line));
  EXPECT_EQ(line,
            R"({"jsonrpc":"2.0","id":null,"method":"mining.notify","params":["0000001a","abcd",4242,"1d00ffff"]})"
            "\n");
  EXPECT_EQ(JobIdText(26), "0000001a");
  EXPECT_EQ(JobIdText(0xffffffffu), "ffffffff");
}

TEST_F(NexaNotifyTest, EachSoftwareGetsItsForm) {
  struct Case {
    std::string protocol;
    bool gpu;
  };
  // Names match by exact case: "rigel" and "BzMiner" fall back to the plain form although "Rigel"
  // and "bzminer" get the GPU form. An empty name, a miner whose software is unknown, is plain
  // too.
  const std::vector<Case> cases = {{"yxminer", false}, {"standard", false}, {"", false},
                                   {"bzminer", true},  {"lolminer", true},  {"Rigel", true},
                                   {"WildRig", true},  {"rigel", false},    {"BzMiner", false}};
  std::vector<std::unique_ptr<WireMiner>> miners;
  for (size_t i = 0; i < cases.size(); ++i) {
    miners.push_back(std::make_unique<WireMiner>(server, "m" + std::to_string(i)));
    miners.back()->miner->Protocol = cases[i].protocol;
  }
  // One message serves all nine miners. Each has its own counter, so each expects id 00000000, and
  // going from no job to height 100 makes the plain lines clean.
  HandleJobMsg(server, Job(100), fanout);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string want = cases[i].gpu ? Gpu("00000000", kHeader, 100, "1d00ffff")
                                    : Plain("00000000", kHeader, "1d00ffff", 1700000000, true);
    EXPECT_EQ(miners[i]->Read(), want) << "protocol '" << cases[i].protocol << "'";
  }
}

TEST_F(NexaNotifyTest, CleanFlagFollowsReconnectAndHeight) {
  HandleJobMsg(server, Job(100), fanout);
  // Connects after the current job: gets a copy of it, as a new miner does.
  WireMiner late(server, "late");
  // Writes the copy straight into the miner, past the intake. The miner then already stands at
  // height 100 when the next job arrives, which the flags below depend on.
  late.miner->JobState.NexaJob() = server.JobState.NexaJob;
  Notify(*late.miner);  // after its authorization
  EXPECT_EQ(late.Read(), Plain("00000000", kHeader, "1d00ffff", 1700000000, true));
  // Two more jobs at height 100 match the copy the miner holds, so no height change is seen and
  // both lines carry false.
  HandleJobMsg(server, Job(100), fanout);
  HandleJobMsg(server, Job(100), fanout);
  EXPECT_EQ(late.Read(), Plain("00000001", kHeader, "1d00ffff", 1700000000, false) +
                             Plain("00000002", kHeader, "1d00ffff", 1700000000, false));
  // The step from 100 to 101 sets the flag. The second job at 101 is expected clean as well: once
  // a height change has set the flag, a repeat of the height does not clear it.
  HandleJobMsg(server, Job(101), fanout);
  HandleJobMsg(server, Job(101), fanout);
  EXPECT_EQ(late.Read(), Plain("00000003", kHeader, "1d00ffff", 1700000000, true) +
                             Plain("00000004", kHeader, "1d00ffff", 1700000000, true));
}

// Counterpart to the late miner above. This one holds no job at first, so the first message is a
// change from height 0 to 100, and the flag it sets is still set for the repeat at 100.
TEST_F(NexaNotifyTest, MinerFromBeforeTheFirstJobIsAlwaysClean) {
  WireMiner early(server, "early");
  HandleJobMsg(server, Job(100), fanout);
  HandleJobMsg(server, Job(100), fanout);
  EXPECT_EQ(early.Read(), Plain("00000000", kHeader, "1d00ffff", 1700000000, true) +
                              Plain("00000001", kHeader, "1d00ffff", 1700000000, true));
}

TEST_F(NexaNotifyTest, JobIdCountsAndWraps) {
  WireMiner w(server, "w");
  w.miner->Protocol = "bzminer";
  // Two below the wrap of the 32-bit counter, so three jobs use fffffffe, ffffffff and 00000000.
  w.miner->JobState.JobId = 0xfffffffe;
  HandleJobMsg(server, Job(5), fanout);
  HandleJobMsg(server, Job(5), fanout);
  HandleJobMsg(server, Job(5), fanout);
  EXPECT_EQ(w.Read(), Gpu("fffffffe", kHeader, 5, "1d00ffff") +
                          Gpu("ffffffff", kHeader, 5, "1d00ffff") +
                          Gpu("00000000", kHeader, 5, "1d00ffff"));
  // JobState.JobId is the id the next notify will use, while Job.Job_id is the text of the one
  // sent last. After the wrap they are 1 and "00000000".
  EXPECT_EQ(w.miner->JobState.JobId, 1u);
  EXPECT_EQ(w.miner->JobState.Job.Job_id, "00000000");
  EXPECT_EQ(w.miner->Jobs.Size(), 3u);
  EXPECT_TRUE(w.miner->Jobs.Contains("ffffffff"));
  // JobList is read under LockForJobs; the Jobs map above is used without it.
  utility::MutexLock lk(&w.miner->LockForJobs);
  ASSERT_EQ(w.miner->JobList.size(), 3u);
  // The newest job is at the front of the list.
  EXPECT_EQ(w.miner->JobList.front().Job_id, "00000000");
}

// A pending difficulty is sent just before the notify if it differs from the current one by more
// than ten percent. From 1, the values 1.05, 1.1 and 0.9 are dropped without a message, while 1.2,
// 0.8 and 0.5 are sent and become current. Exactly ten percent counts as too small.
TEST_F(NexaNotifyTest, PendingDifficultyBeyondTenPercentIsSentFirst) {
  const std::string plain_diff = R"({"id":null,"method":"mining.set_difficulty","params":[)";
  const std::string rpc_diff = R"({"jsonrpc":"2.0","method":"mining.set_difficulty","params":[)";
  struct Case {
    std::string protocol;
    double next;
    std::string diff_line;  // "" when no message is due
    double difficulty;      // afterwards
  };
  const std::vector<Case> cases = {
      {"yxminer", 1.05, "", 1},
      {"yxminer", 1.1, "", 1},
      {"standard", 0.9, "", 1},
      {"yxminer", 1.2, plain_diff + "1.2]}\n", 1.2},
      {"yxminer", 0.8, plain_diff + "0.8]}\n", 0.8},
      {"standard", 1.2, rpc_diff + "1.2],\"id\":null}\n", 1.2},
      {"", 0.8, rpc_diff + "0.8],\"id\":null}\n", 0.8},
      {"bzminer", 1.2, rpc_diff + "1.2],\"id\":null}\n", 1.2},
      {"WildRig", 0.5, rpc_diff + "0.5],\"id\":null}\n", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.next));
    // A fresh server for each case, so that one miner is registered and its ids start at 0 again.
    coin::ServerContext s;
    s.Logg = server.Logg;
    WireMiner w(s, "w");
    w.miner->Protocol = c.protocol;
    w.miner->Diff.Difficulty = 1;
    w.miner->Diff.DifficultyNext = c.next;
    HandleJobMsg(s, Job(9), fanout);
    std::string got = w.Read();
    std::string notify = nexa::IsGpuProtocol(c.protocol)
                             ? Gpu("00000000", kHeader, 9, "1d00ffff")
                             : Plain("00000000", kHeader, "1d00ffff", 1700000000, true);
    // Both lines are compared as one string, which also fixes their order: the difficulty has to
    // reach the miner before the job it applies to.
    EXPECT_EQ(got, c.diff_line + notify);
    EXPECT_EQ(w.miner->Diff.Difficulty, c.difficulty);
    // -1 means that nothing is pending. It is set back even when the change was too small to send,
    // so a dropped value is not tried again at the next job.
    EXPECT_EQ(w.miner->Diff.DifficultyNext, -1);
    auto job = coin::LoadJob<msg::NexaStratumJob>(w.miner->Jobs, "00000000");
    ASSERT_TRUE(job);
    // The record carries the difficulty after the change, so the pending value must be applied
    // before the job is recorded.
    EXPECT_EQ((*job).JobDifficulty, c.difficulty);
  }
}

// Only "authorized" and "online" get the job in these cases. Age makes no difference to that: a
// "connected" miner gets nothing at 10 seconds or at 601, and an "authorized" one is still served
// at 5000.
TEST_F(NexaNotifyTest, StatusAndConnectionAgeDecideWhoIsNotified) {
  struct Case {
    std::string status;
    int age_s;
    bool notified;
  };
  const std::vector<Case> cases = {
      {"authorized", 5000, true}, {"online", 5000, true},    {"subscribed", 599, false},
      {"connected", 10, false},   {"connected", 601, false}, {"offline", 0, false},
  };
  std::vector<std::unique_ptr<WireMiner>> miners;
  for (size_t i = 0; i < cases.size(); ++i) {
    miners.push_back(std::make_unique<WireMiner>(server, "m" + std::to_string(i)));
    miners.back()->miner->Status = cases[i].status;
    // Moves the set-up time into the past, which gives the connection its age without waiting.
    miners.back()->miner->ConnSetupTime -= std::chrono::seconds(cases[i].age_s);
  }
  HandleJobMsg(server, Job(77), fanout);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status + " " + std::to_string(cases[i].age_s));
    coin::MinerObj& m = *miners[i]->miner;
    EXPECT_EQ(miners[i]->Read().empty(), !cases[i].notified);
    // A job is recorded only when it was sent, so a miner that was skipped has no id to look up.
    EXPECT_EQ(m.Jobs.Size(), cases[i].notified ? 1u : 0u);
    // Every miner holds the new job, ready for its first notify.
    EXPECT_EQ(m.JobState.NexaJob().Height, 77u);
    // CurHeight moves with the notify, not with the copy: a skipped miner holds the job of height
    // 77 but keeps 0 here.
    EXPECT_EQ(m.JobState.CurHeight, cases[i].notified ? 77u : 0u);
  }
}

TEST_F(NexaNotifyTest, IntakeStoresTheJobAndSharesItsText) {
  WireMiner a(server, "a");
  WireMiner b(server, "b");
  // The miner's own extranonce1 is set before the job arrives, since the intake puts it into the
  // miner's copy of the job.
  a.miner->JobState.Job.Extranonce1 = "0100000000000000";
  a.miner->Diff.Difficulty = 16;
  HandleJobMsg(server, Job(300, 4), fanout);
  // The message says 4, but 8 is expected in the server's job, in its SJob and in the miner's
  // state. The size from the bus is not what miners work with.
  EXPECT_EQ(server.JobState.NexaJob.Extranonce2_size, 8u);
  EXPECT_EQ(server.JobState.SJob.Extranonce2_size, 8u);
  EXPECT_EQ(server.NetHight.load(), 300u);
  EXPECT_EQ(server.JobState.NetTarget,
            "00000000ffff0000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(a.miner->JobState.Job.Extranonce2_size, 8u);
  EXPECT_EQ(a.miner->JobState.NexaJob().Extranonce1, "0100000000000000");
  EXPECT_EQ(a.miner->JobState.CurHeight, 300u);

  // The loaded jobs stay in scope to the end of the test, because later checks compare the
  // addresses of their texts.
  auto ja = coin::LoadJob<msg::NexaStratumJob>(a.miner->Jobs, "00000000");
  auto jb = coin::LoadJob<msg::NexaStratumJob>(b.miner->Jobs, "00000000");
  ASSERT_TRUE(ja && jb);
  const auto& na = (*ja);
  const auto& nb = (*jb);
  EXPECT_EQ(na.JobDifficulty, 16);
  EXPECT_EQ(nb.JobDifficulty, 1);
  EXPECT_EQ(na.Id, 7u);
  // One header buffer for the server and every miner's job map.
  EXPECT_EQ(&na.Header.str(), &server.JobState.NexaJob.Header.str());
  EXPECT_EQ(&nb.Header.str(), &server.JobState.NexaJob.Header.str());
  // One job record for both, the one the intake made.
  for (WireMiner* w : {&a, &b}) {
    // Loads the raw record instead of going through LoadJob, because the check is about the
    // pointer inside it: both miners' records must refer to the very object the server holds in
    // NexaShared.
    std::optional<coin::JobRecord> rec = w->miner->Jobs.Load("00000000");
    ASSERT_TRUE(rec);
    EXPECT_EQ(std::get<coin::NotifiedJob<msg::NexaStratumJob>>(*rec).Received.get(),
              server.JobState.NexaShared.get());
  }

  // A later job does not change the recorded one.
  HandleJobMsg(server, Job(301, 4), fanout);
  // The record refers to the job of its own message, so intake of height 301 must make a new
  // shared object and not write into the old one.
  EXPECT_EQ((*coin::LoadJob<msg::NexaStratumJob>(a.miner->Jobs, "00000000")).Height, 300u);

  // The job's texts are shared across miners, the miner's extranonce1
  // across its jobs; a changed extranonce1 is taken up.
  const auto a1 = (*coin::LoadJob<msg::NexaStratumJob>(a.miner->Jobs, "00000001"));
  const auto b1 = (*coin::LoadJob<msg::NexaStratumJob>(b.miner->Jobs, "00000001"));
  EXPECT_EQ(&a1.Target.str(), &server.JobState.NexaJob.Target.str());
  EXPECT_EQ(&b1.Target.str(), &server.JobState.NexaJob.Target.str());
  EXPECT_EQ(&a1.NBits.str(), &b1.NBits.str());
  // na is the miner's job 00000000 and a1 its job 00000001: the same buffer shows that an
  // unchanged extranonce1 is not allocated again for each job.
  EXPECT_EQ(&a1.Extranonce1.str(), &na.Extranonce1.str());
  // Changes the miner's value between two jobs. The next job has to carry the new text, so the
  // reuse checked above must depend on the text still being equal.
  a.miner->JobState.Job.Extranonce1 = "0200000000000000";
  HandleJobMsg(server, Job(302, 4), fanout);
  EXPECT_EQ((*coin::LoadJob<msg::NexaStratumJob>(a.miner->Jobs, "00000002")).Extranonce1,
            "0200000000000000");
}

// Every field of a recorded job, texts by identity: a record must give back
// the miner's copy as it was at its notify.
void ExpectSameJob(const msg::NexaStratumJob& got, const msg::NexaStratumJob& want) {
  EXPECT_EQ(got.Header.id(), want.Header.id());
  EXPECT_EQ(got.NBits.id(), want.NBits.id());
  EXPECT_EQ(got.Id, want.Id);
  EXPECT_EQ(got.CurTime, want.CurTime);
  EXPECT_EQ(got.Target.id(), want.Target.id());
  EXPECT_EQ(got.Height, want.Height);
  EXPECT_EQ(got.Nonce.id(), want.Nonce.id());
  // Extranonce1 is compared by value, unlike the other texts, so a record may hold it in a
  // different buffer.
  EXPECT_EQ(got.Extranonce1, want.Extranonce1);
  EXPECT_EQ(got.Extranonce2_size, want.Extranonce2_size);
  EXPECT_EQ(got.Extranonce2.id(), want.Extranonce2.id());
  EXPECT_EQ(got.JobDifficulty, want.JobDifficulty);
}

TEST_F(NexaNotifyTest, OldJobIdsGiveBackTheJobAsNotified) {
  WireMiner w(server, "w");
  w.miner->JobState.Job.Extranonce1 = "0100000000000000";
  w.miner->Diff.Difficulty = 16;
  std::vector<msg::NexaStratumJob> sent;
  // A repeated height followed by a new one, so that records are checked with and without a height
  // change between jobs.
  for (uint32_t height : {300, 300, 301}) {
    // Header, id and timestamp differ from job to job (headers of a, b and c), so a record that
    // gave back a neighbour's values would be noticed. The "bus" extranonce1 must not reach the
    // miner.
    HandleJobMsg(server, R"({"header":")" + std::string(64, char('a' + sent.size())) +
                             R"(","nBits":"1d00ffff","id":)" + std::to_string(10 + sent.size()) +
                             R"(,"timestamp":)" + std::to_string(1700000000 + sent.size()) +
                             R"(,"target":"00ff","height":)" + std::to_string(height) +
                             R"(,"nonce":"n","extranonce1":"bus","extranonce2":"e2"})", fanout);
    // Builds the expected job from the server's copy plus the two values that belong to the miner.
    // This has to happen before the next message replaces the server's job.
    msg::NexaStratumJob want = server.JobState.NexaJob;
    want.Extranonce1 = w.miner->JobState.NexaJob().Extranonce1;
    want.JobDifficulty = w.miner->Diff.Difficulty;
    sent.push_back(want);
    // Set after the snapshot, so it takes effect at the next job: the three jobs are recorded with
    // 16, 32 and 64, and the last pending value, 128, is never applied.
    w.miner->Diff.DifficultyNext = w.miner->Diff.Difficulty * 2;  // a new one at each job
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<msg::NexaStratumJob> got =
        coin::LoadJob<msg::NexaStratumJob>(w.miner->Jobs, JobIdText(static_cast<uint32_t>(i)));
    ASSERT_TRUE(got);
    ExpectSameJob(*got, sent[i]);
    // 16 shifted by the index gives the doubled values: 16, 32, 64.
    EXPECT_EQ(got->JobDifficulty, 16 << i);
    EXPECT_EQ(got->Extranonce1, "0100000000000000");
  }
}

// A copy written other than by the job intake (as a test or the set-up of a
// miner does) is recorded as it stands, whichever field differs from the
// job the intake shared.
TEST_F(NexaNotifyTest, CopyWrittenDirectlyIsRecordedAsItStands) {
  using NJ = msg::NexaStratumJob;
  // Each case changes a single field, because a record that refers to the shared job could miss a
  // difference in just one of them and give back the shared value.
  const struct {
    const char* field;
    void (*change)(NJ&);
  } cases[] = {
      {"Header", [](NJ& j) { j.Header = "ff"; }},
      {"NBits", [](NJ& j) { j.NBits = "1c00ffff"; }},
      {"Id", [](NJ& j) { j.Id = 99; }},
      {"CurTime", [](NJ& j) { j.CurTime = 5; }},
      {"Target", [](NJ& j) { j.Target = "01"; }},
      {"Height", [](NJ& j) { j.Height = 5; }},
      {"Nonce", [](NJ& j) { j.Nonce = "00"; }},
      {"Extranonce1", [](NJ& j) { j.Extranonce1 = "0300000000000000"; }},
      {"Extranonce2_size", [](NJ& j) { j.Extranonce2_size = 3; }},
      {"Extranonce2", [](NJ& j) { j.Extranonce2 = "11"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    coin::ServerContext s;
    s.Logg = server.Logg;
    WireMiner w(s, "w");
    // Makes the shared job first and uses up id 00000000, so the direct copy below goes out as
    // 00000001.
    HandleJobMsg(s, Job(300), fanout);
    NJ copy = s.JobState.NexaJob;
    c.change(copy);
    w.miner->JobState.NexaJob() = copy;
    Notify(*w.miner);
    std::optional<NJ> got = coin::LoadJob<NJ>(w.miner->Jobs, "00000001");
    ASSERT_TRUE(got);
    // The server's job does not carry the miner's difficulty. The record does, and it is 1 for a
    // miner whose difficulty was not changed.
    copy.JobDifficulty = 1;
    ExpectSameJob(*got, copy);
  }
}

// Text that is not JSON, a negative height, a fractional height and a JSON value that is not an
// object are each dropped whole: the server keeps height 10 and no miner is written to.
TEST_F(NexaNotifyTest, UndecodableJobChangesNothing) {
  WireMiner w(server, "w");
  HandleJobMsg(server, Job(10), fanout);
  // Takes the first job's line off the connection, so that the reads in the loop show only what a
  // bad message caused.
  w.Read();
  for (const std::string& bad : {std::string("not json"), std::string(R"({"height":-1})"),
                                std::string(R"({"height":1.5})"), std::string("[1]")}) {
    HandleJobMsg(server, bad, fanout);
    EXPECT_EQ(server.JobState.NexaJob.Height, 10u) << bad;
    EXPECT_EQ(w.Read(), "") << bad;
  }
}

// A notify without any job still sends a line, with empty texts and time 0, and it uses up an id
// and leaves a record like any other.
TEST_F(NexaNotifyTest, MinerBeforeAnyJobGetsTheEmptyJob) {
  WireMiner w(server, "w");
  Notify(*w.miner);
  EXPECT_EQ(w.Read(), Plain("00000000", "", "", 0, true));
  EXPECT_TRUE(w.miner->Jobs.Contains("00000000"));
}

// A failed write closes the connection but undoes nothing: the job stays in the map and the
// counter has moved on to 1.
TEST_F(NexaNotifyTest, FailedWriteClosesButKeepsTheJob) {
  WireMiner w(server, "w");
  w.ClosePeer();
  HandleJobMsg(server, Job(10), fanout);
  EXPECT_TRUE(w.miner->Conn->closed());
  EXPECT_TRUE(w.miner->Jobs.Contains("00000000"));
  EXPECT_EQ(w.miner->JobState.JobId, 1u);
}

// The grouping differs from that of notify: only the exact name "yxminer" gets the short form.
// "standard" gets the JSON-RPC form here although its notify is plain, and so does "YxMiner",
// whose case does not match.
TEST_F(NexaNotifyTest, SetDifficultyFormBySoftware) {
  struct Case {
    std::string protocol;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"yxminer", "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[2.5]}\n"},
      {"standard",
       "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[2.5],\"id\":null}\n"},
      {"bzminer",
       "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[2.5],\"id\":null}\n"},
      {"YxMiner",
       "{\"jsonrpc\":\"2.0\",\"method\":\"mining.set_difficulty\",\"params\":[2.5],\"id\":null}\n"},
  };
  for (const Case& c : cases) {
    WireMiner w(server, "w");
    w.miner->Protocol = c.protocol;
    w.miner->Diff.Difficulty = 2.5;
    SetDifficulty(*w.miner);
    EXPECT_EQ(w.Read(), c.line) << c.protocol;
  }
}

}  // namespace
}  // namespace nexa

namespace nexa {
namespace {

// The line made from the job's shared parts is the one EncodeLine writes,
// for texts that need escaping too, and stays right when jobs alternate
// (the shared parts belong to one job at a time).
TEST(NexaNotifyLine, SharedPartsGiveTheEncodedBytes) {
  // The second case has empty texts and zeros. The third has characters that JSON must escape, an
  // nBits text that imitates the message's own "params" opening, and the largest values of both
  // integer types.
  struct Case {
    const char* header;
    const char* nbits;
    uint64_t time;
    uint32_t height;
  } cases[] = {
      {"00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff", "1d00ffff", 1700000000, 7},
      {"", "", 0, 0},
      {"a\"b\\c\n\x01", "params\":[\"", 18446744073709551615ull, 4294967295u},
  };
  // The second round comes back to each job after others have taken its place, so parts left over
  // from another job would show up as wrong bytes.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      msg::NexaStratumJob job;
      job.Header = c.header;
      job.NBits = c.nbits;
      job.CurTime = c.time;
      job.Height = c.height;
      // The GPU form has no clean flag, so there both values of clean must give the same line.
      for (bool gpu : {false, true}) {
        for (bool clean : {false, true}) {
          std::string want, got;
          if (gpu) {
            Notify_msg_nexa_gpu m;
            m.Params = {"0000001a", job.Header.view(), job.Height, job.NBits.view()};
            ASSERT_TRUE(EncodeLine(m, want));
          } else {
            Notify_msg_nexa m;
            m.Params = {"0000001a", job.Header.view(), job.NBits.view(), job.CurTime, clean};
            ASSERT_TRUE(EncodeLine(m, want));
          }
          ASSERT_TRUE(NotifyLine(job, "0000001a", gpu, clean, got));
          EXPECT_EQ(got, want) << c.header << " gpu " << gpu << " clean " << clean;
        }
      }
    }
  }
  EXPECT_EQ(JobIdText(0), "00000000");
  EXPECT_EQ(JobIdText(26), "0000001a");
  EXPECT_EQ(JobIdText(0xdeadbeef), "deadbeef");
  EXPECT_EQ(JobIdText(0xffffffff), "ffffffff");
}

// An authorized miner whose connection is the server end of a loopback
// TCP connection, with its per-miner log in dir.
class TcpMiner {
 public:
  // Connecting before accepting works on one thread because the kernel completes a loopback
  // connection on the listening socket's queue. A peer_rcvbuf of 0 keeps the system's default
  // size.
  TcpMiner(coin::ServerContext& server, utility::TcpListener& listener, const testenv::TempDir& dir,
           const std::string& name, uint64_t seq, int peer_rcvbuf)
      : miner(std::make_shared<coin::MinerObj>()) {
    peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the receive window is negotiated while the connection is being set
    // up.
    if (peer_rcvbuf > 0) {
      EXPECT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &peer_rcvbuf, sizeof peer_rcvbuf), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string err;
    miner->Conn = listener.Accept(&err);
    EXPECT_TRUE(miner->Conn) << err;
    miner->Server = &server;
    miner->MinerId = name;
    miner->ConnSeq = seq;
    miner->ConnSetupTime = coin::MinerObj::Clock::now();
    // Held from here to the end of the constructor, as the status and the fields after it are set
    // under TxLock.
    utility::MutexLock lk(&miner->TxLock);
    miner->Status = "authorized";
    miner->User = "u";
    miner->Miner = name;
    miner->Diff.Difficulty = 1;
    log_ = coin::MinerLogs().Open(dir.File(name + ".log"), utility::LogRotateConfig{});
    miner->LogR = log_;
    miner->Zlog = std::make_shared<coin::MinerLog>(log_);
    miner->ZlogInit = true;
    // Comes last, so that a job intake finds the miner only once its connection, status and log
    // are in place.
    server.Miners.Store(name, miner);
  }
  ~TcpMiner() {
    ::close(peer_);
    log_->Close();
  }
  TcpMiner(const TcpMiner&) = delete;
  TcpMiner& operator=(const TcpMiner&) = delete;

  // The next line (or what is left at the end of the stream), or nothing
  // when none came within timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    // One deadline for the whole call: a line that arrives in pieces does not extend the wait with
    // each piece.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before the socket, because one recv can bring several lines and the
      // rest must be handed out by later calls.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{peer_, POLLIN, 0};
      // On a timeout the bytes of an unfinished line stay in buf_, and a later call goes on from
      // there.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char b[65536];
      ssize_t n = ::recv(peer_, b, sizeof b, 0);
      if (n <= 0) {
        if (buf_.empty()) return {};
        // Hands out the unfinished rest once and empties the buffer, so the next call reports
        // nothing.
        return std::exchange(buf_, "");
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  std::shared_ptr<coin::MinerObj> miner;

 private:
  int peer_ = -1;
  std::string buf_;
  std::shared_ptr<utility::LogFile> log_;
};

// A miner that stopped reading delays no other miner's job: what its
// socket cannot take waits in its connection, and the miners after it get
// every job as it comes. Once it reads again it gets every line whole and
// in order.
TEST_F(NexaNotifyTest, StalledMinerDelaysNobodyAndGetsItsLinesLater) {
  // Declared before the miners so that it is destroyed after them: their destructors still close
  // log files in this directory.
  testenv::TempDir dir;
  std::string err;
  auto listener = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  // Served first. Small buffers on both ends fill after a few dozen jobs.
  TcpMiner stalled(server, *listener, dir, "stalled", 1, 4096);
  const int sndbuf = 4096;
  // The server's end of the stalled connection. Together with the peer's small receive buffer it
  // limits how much the kernel can take in before bytes have to wait in the connection.
  ASSERT_EQ(::setsockopt(stalled.miner->Conn->fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  TcpMiner normal(server, *listener, dir, "normal", 2, 0);

  // A long header makes each line over 512 bytes, so 300 jobs come to more than 150,000 bytes, far
  // beyond both small buffers.
  const std::string header(512, 'b');
  auto job = [&](uint32_t k) {
    return R"({"header":")" + header + R"(","nBits":"1d00ffff","id":7,"timestamp":1700000000,)"
           R"("target":"00","height":)" + std::to_string(k) + "}";
  };
  // Job k has height k and id k-1, so job 1 is 00000000 and job 300 is 0000012b. Each height is
  // new, which is why each line is clean.
  auto line = [&](uint32_t k) { return Plain(JobIdText(k - 1), header, "1d00ffff", 1700000000, true); };
  constexpr uint32_t kJobs = 300;
  // Runs apart from the reader, so that the normal miner's lines are awaited while jobs are still
  // coming in. If an assertion below leaves the test early, the jthread asks for a stop and joins
  // before the miners and the lambdas it uses are destroyed.
  std::jthread intake([&](std::stop_token stop) {
    for (uint32_t k = 1; k <= kJobs && !stop.stop_requested(); ++k) {
      HandleJobMsg(server, job(k), fanout);
    }
  });
  for (uint32_t k = 1; k <= kJobs; ++k) {
    // Far below any write wait the job intake could have made.
    ASSERT_EQ(normal.ReadLine(std::chrono::seconds(3)).value_or("none"), line(k)) << "job " << k;
  }
  intake.join();
  EXPECT_FALSE(normal.miner->Conn->closed());
  EXPECT_FALSE(stalled.miner->Conn->closed());
  // Proves that the stall took place. Had the kernel buffers taken everything, the test would pass
  // without having checked the waiting path.
  EXPECT_GT(stalled.miner->Conn->waiting_bytes(), 0u);
  for (uint32_t k = 1; k <= kJobs; ++k) {
    // The stalled peer reads here for the first time. Starting at job 1 and expecting each line in
    // turn shows that none was lost, cut or reordered.
    ASSERT_EQ(stalled.ReadLine(std::chrono::seconds(5)).value_or("none"), line(k)) << "job " << k;
  }
  EXPECT_EQ(stalled.miner->Conn->waiting_bytes(), 0u);
  // The log files are read from disk next, so what the loggers still hold must be written out
  // first.
  coin::MinerLogs().Flush();
  EXPECT_EQ(dir.Read("stalled.log").find("connection closed"), std::string::npos);
  EXPECT_EQ(dir.Read("normal.log").find("connection closed"), std::string::npos);
}

}  // namespace
}  // namespace nexa
