// Many tasks sending to one miner, and the job list used by the notify and
// the disconnect at once.
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/stratum/errors.h"
#include "internal/stratum/job_list.h"
#include "internal/stratum/send.h"
#include "internal/stratum/stratum_testutil.h"

namespace stratum {
namespace {

// Six tasks share one connection, and the peer must get 1800 whole lines, whatever their order.
TEST(SendConcurrency, LinesFromManyTasksArriveWhole) {
  testutil::Harness h;
  h.OpenMinerLog();
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  // Task numbers 0 and 5 both give 0 in t % 5, so the first line is due 600 times and the other
  // four 300 times each.
  const std::map<std::string, int> expected = {
      {R"({"id":null,"method":"mining.set_difficulty","params":[1024]})", kEach * 2},
      {R"({"jsonrpc":"2.0","method":"mining.set_difficulty","params":[1024],"id":null})", kEach},
      {R"({"id":9,"result":null,"error":[23,"Low difficulty share",null]})", kEach},
      {R"({"id":9,"jsonrpc":"2.0","result":true})", kEach},
      {R"({"id":null,"method":"client.reconnect","params":null})", kEach},
  };
  std::string received;
  // Reading starts before the senders do, so lines drain as they are written instead of piling up
  // toward the connection's bound on waiting bytes. It ends at 1800 newlines or after 20 s.
  std::thread reader([&] { received = h.Receive(std::chrono::milliseconds(20000), kThreads * kEach); });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) {
        switch (t % 5) {
          case 0: Set_difficulty(*h.miner); break;
          case 1: Set_difficulty_nexa(*h.miner); break;
          case 2: Handle_exception(*h.miner, 9, ErrLowDifficultyShare); break;
          case 3: Handle_extranonce(*h.miner, 9); break;
          case 4: (void)Send_reconnect_msg(*h.miner); break;  // only the lines matter here
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  reader.join();

  std::map<std::string, int> got;
  size_t start = 0;
  while (start < received.size()) {
    size_t nl = received.find('\n', start);
    // Text left without a newline means a cut line. Stopping here also matters for the loop, as
    // npos + 1 is 0 and would start it over.
    ASSERT_NE(nl, std::string::npos);
    ++got[received.substr(start, nl - start)];
    start = nl + 1;
  }
  // Two lines mixed together would form a key of their own, so comparing the maps finds torn, lost
  // and doubled lines alike.
  EXPECT_EQ(got, expected);
}

TEST(JobListConcurrency, NotifyDisconnectAndShareCheckTogether) {
  coin::MinerObj m;
  std::atomic<bool> stop{false};
  std::thread notify([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string id = "j" + std::to_string(i % 700);
      utility::MutexLock lk(&m.TxLock);  // as the notify holds it
      (void)m.Jobs.StoreIfAbsent(id, msg::AlphStratumJob{});  // ids come round again
      m.JobState.Job.Job_id = id;
      AddAndUpdateJob(m);
      UpdateJobs(m);
    }
    // Set only after the last round, so the other two loops run for as long as the notify does and
    // then end.
    stop = true;
  });
  std::thread disconnect([&] {
    while (!stop) {
      StaleAllJobs(m);
      std::this_thread::yield();
    }
  });
  std::thread share_check([&] {
    while (!stop) {
      (void)m.Jobs.Load("j1");
      // TxLock is not held here, so the size must be within kMaxJobs whenever LockForJobs is free,
      // not just between notifies.
      utility::MutexLock lk(&m.LockForJobs);
      EXPECT_LE(m.JobList.size(), kMaxJobs);
    }
  });
  notify.join();
  disconnect.join();
  share_check.join();
  // The notify may have added jobs after the disconnect's last pass, so one more pass with the
  // threads joined makes the empty list certain.
  StaleAllJobs(m);
  EXPECT_TRUE(m.JobList.empty());
}

}  // namespace
}  // namespace stratum
