// The time limit of TcpConn::WriteAll against peers that read slowly or
// not at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of one connection. The destructor closes the client end first; the reference to the
// server end is dropped after it, as members go once the destructor body has run.
struct Pair {
  std::shared_ptr<utility::TcpConn> conn;  // server end
  int peer = -1;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

// Fills p instead of returning a Pair because ASSERT macros need a function returning void. The
// listener goes away on return, while the accepted connection keeps its own descriptor.
void Connect(Pair& p) {
  std::string err;
  auto l = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l) << err;
  p.peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l->Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(p.peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.conn = l->Accept(&err);
  ASSERT_TRUE(p.conn) << err;
}

// 32 << 20 is 33554432 bytes.
const std::string kBlob(32 << 20, 'x');  // more than both socket buffers hold

TEST(TcpWriteLimit, PeerThatNeverReadsTimesOut) {
  Pair p;
  Connect(p);
  p.conn->SetWriteLimit(200ms);
  std::string err;
  auto t0 = Clock::now();
  EXPECT_FALSE(p.conn->WriteAll(kBlob, &err));
  auto took = Clock::now() - t0;
  EXPECT_EQ(err, "i/o timeout");
  // The lower bound leaves 50ms of slack under the 200ms limit, and the upper one allows for a
  // slow machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(p.conn->closed());  // closing is the caller's decision
}

TEST(TcpWriteLimit, SlowButSteadyReaderGetsEverythingWithoutALimit) {
  Pair p;
  Connect(p);
  p.conn->SetWriteLimit(0ms);
  // Written by the reader thread and compared after join; the loop there also ends on end of
  // stream or an error, so a short count shows up as a mismatch.
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    char buf[1 << 16];
    std::this_thread::sleep_for(300ms);  // the writer blocks meanwhile
    ssize_t n;
    while (got < kBlob.size() && (n = ::recv(p.peer, buf, sizeof buf, 0)) > 0) got += n;
  });
  std::string err;
  EXPECT_TRUE(p.conn->WriteAll(kBlob, &err)) << err;
  reader.join();
  EXPECT_EQ(got, kBlob.size());
}

TEST(TcpWriteLimit, CloseWakesAWriterWaitingForTheLimit) {
  // Neither value can explain a return within the 5s allowed below: 60s is far longer, and 0s is
  // the setting the previous test uses for no limit.
  for (auto limit : {60s, 0s}) {
    SCOPED_TRACE(limit.count());
    Pair p;
    Connect(p);
    p.conn->SetWriteLimit(limit);
    std::string err;
    // Starts true so that only a false result from WriteAll can satisfy the check; reading it
    // after join needs no lock.
    bool ok = true;
    std::thread writer([&] { ok = p.conn->WriteAll(kBlob, &err); });
    std::this_thread::sleep_for(200ms);
    auto t0 = Clock::now();
    p.conn->Close();
    writer.join();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
