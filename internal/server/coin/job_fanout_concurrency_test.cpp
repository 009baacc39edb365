#include "internal/server/coin/job_fanout.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/coin/file_log_testutil.h"

namespace coin {
namespace {

using namespace std::chrono_literals;

// A miner whose TxLock another task holds: its "start" line is in the log
// while the walk waits for the lock, "end" only after it, and the lines of
// the other miners keep their order around it.
TEST(FanOutJob, StartLineIsOutWhileTheLockIsAwaited) {
  testutil::FileLog file;
  auto server = std::make_unique<ServerContext>();
  std::shared_ptr<MinerObj> held;
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<MinerObj>();
    m->MinerId = "m" + std::to_string(i);
    m->ConnSeq = static_cast<uint64_t>(i) + 1;
    server->Miners.Store(m->MinerId, m);
    if (i == 1) held = m;
  }
  auto read = [&] {
    static const std::regex ts(R"re(,"ts":"[^"]*","caller":"[^"]*")re");
    return std::regex_replace(file.Read(), ts, "");
  };
  const std::string start = R"({"level":"info","msg":"[server]","lock":"start"})" "\n";
  const std::string end = R"({"level":"info","msg":"[server]","lock":"end"})" "\n";

  std::atomic<int> copied{0};
  held->TxLock.Lock();
  FanOutList list;
  std::thread walk([&] {
    FanOutJob(*server, list, *file.log, [&](MinerObj&) { copied++; }, [](MinerObj&) {});
  });
  const std::string waiting = start + end + start;
  std::string text;
  for (int i = 0; i < 500 && (text = read()) != waiting; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(text, waiting);
  EXPECT_EQ(copied.load(), 1);
  held->TxLock.Unlock();
  walk.join();
  EXPECT_EQ(read(), start + end + start + end + start + end);
  EXPECT_EQ(copied.load(), 3);
}

}  // namespace
}  // namespace coin
