#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/server/coin/config.h"
#include "internal/server/server.h"
#include "internal/utility/logger.h"
#include "internal/utility/zmq.h"
#include "tests/support/testenv.h"

#if defined(__SANITIZE_THREAD__)
// libzmq is not built with the sanitizer: its I/O thread frees what the
// caller's thread allocated, handed over through atomics the sanitizer
// cannot see.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libzmq.so\n"; }
#endif

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_jobs{0};
void CountJob(coin::ServerContext&, std::string_view job, coin::FanOutList&) {
  if (job == "{}") g_jobs.fetch_add(1);
}

// The intake with a real subscriber socket, fed by a publisher here.
struct Intake {
  testenv::TempDir dir;
  coin::ServerContext s;
  void* ctx = zmq_ctx_new();
  void* pub = nullptr;

  Intake() {
    auto w = std::make_shared<utility::RotatingWriter>(dir.File("server.log"),
                                                       utility::LogRotateConfig{});
    std::string err;
    EXPECT_TRUE(w->Open(&err));
    utility::LoggerSettings ls;
    ls.Level = "info";
    ls.Outputs = {"stdout"};
    s.Logg = std::make_shared<utility::Logger>(w, ls, utility::LogLevel::Info);
    s.LogR = w;
    s.MinerType = "nexa";
    s.CoinCtx = server::coinobjs[0];
    s.CoinCtx.HandleJobMsg = CountJob;
    s.SyncJobChan = std::make_shared<coin::BoolQueue>(256);
    int port = testenv::FreePort();
    std::string ep = "tcp://127.0.0.1:" + std::to_string(port);
    auto cfg = std::make_shared<coin::ServerConfig>();
    cfg->Zmq.Sub = ep;
    s.Config = cfg;
    pub = zmq_socket(ctx, ZMQ_XPUB);
    int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    EXPECT_EQ(zmq_bind(pub, ep.c_str()), 0);
    s.SubCh = std::make_shared<utility::ZmqSocket>(utility::InitZmqSub(ep, "jobnexa"));
    char buf[64];
    EXPECT_GT(zmq_recv(pub, buf, sizeof buf, 0), 0);  // the subscription arrived
  }
  ~Intake() {
    zmq_close(pub);
    zmq_ctx_term(ctx);
  }
  void Send(const std::string& topic, const std::string& body) {
    zmq_send(pub, topic.data(), topic.size(), ZMQ_SNDMORE);
    zmq_send(pub, body.data(), body.size(), 0);
  }
};

// Nobody takes first-job reports: the intake still hands every job to the
// back-end once the report queue is full, and it ends when the stop
// sequence destroys its socket.
TEST(JobIntakeConcurrency, FullReportQueueNeverStopsIntake) {
  Intake in;
  g_jobs.store(0);
  std::thread t(server::HandleJob, std::ref(in.s));
  constexpr int kJobs = 300;  // more than the 256 reports, within the bus buffers
  for (int i = 0; i < kJobs; ++i) {
    in.Send("jobnexa", "{}");
    in.Send("jobnexax", "{}");  // passes the prefix filter, not the exact topic
  }
  auto end = std::chrono::steady_clock::now() + 20s;
  while (g_jobs.load() < kJobs && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_jobs.load(), kJobs);
  EXPECT_EQ(in.s.SyncJobChan->size(), 256u);
  EXPECT_EQ(in.s.FlagAliving.load(), 1);

  // As Stop does it: flag, then the socket goes while the intake may wait.
  in.s.ExitFlag.store(true);
  {
    utility::MutexLock lk(&in.s.SubLock);
    in.s.SubCh.reset();
  }
  in.s.SyncJobChan->Close();
  t.join();
}

// Reports stop once the listener has its first job.
TEST(JobIntakeConcurrency, NoReportOnceSynced) {
  Intake in;
  g_jobs.store(0);
  in.s.Synced.store(true);
  std::thread t(server::HandleJob, std::ref(in.s));
  for (int i = 0; i < 10; ++i) in.Send("jobnexa", "{}");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (g_jobs.load() < 10 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_jobs.load(), 10);
  EXPECT_EQ(in.s.SyncJobChan->size(), 0u);
  in.s.ExitFlag.store(true);
  t.join();  // notices the flag within one receive slice
}

}  // namespace
