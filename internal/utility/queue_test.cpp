/*
 * Checks order, the capacity limit and the effects of Close, with at most one extra thread per
 * test.
 */
#include "internal/utility/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace utility {
namespace {

using namespace std::chrono_literals;

TEST(Queue, FifoAndCapacity) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));  // full
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_FALSE(q.ReceiveFor(10ms).has_value());
}

TEST(Queue, CloseWakesWaitingReceiverWithEmptyRecord) {
  Queue<std::string> q(4);
  std::string got = "unset";
  std::thread t([&] { got = q.Receive(); });
  // Gives the thread time to block in Receive. If it starts later it finds the queue closed and
  // gets the same empty record.
  std::this_thread::sleep_for(20ms);
  q.Close();
  t.join();
  EXPECT_EQ(got, "");
  // Later receives return at once; sends are refused.
  EXPECT_EQ(q.Receive(), "");
  EXPECT_FALSE(q.ReceiveOpt().has_value());
  EXPECT_FALSE(q.Send("x"));
  EXPECT_FALSE(q.TrySend("x"));
  q.Close();  // idempotent
}

TEST(Queue, CloseReleasesBlockedSender) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  // Starts true, so that only a refused Send can turn it false.
  bool sent = true;
  std::thread t([&] { sent = q.Send(2); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  t.join();
  EXPECT_FALSE(sent);
}

TEST(Queue, BlockedSenderProceedsWhenRoomAppears) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::thread t([&] { EXPECT_TRUE(q.Send(2)); });
  std::this_thread::sleep_for(20ms);
  // Frees the only place; the join then shows that the blocked Send has returned, so 2 is queued.
  EXPECT_EQ(q.Receive(), 1);
  t.join();
  EXPECT_EQ(q.Receive(), 2);
}

}  // namespace
}  // namespace utility
