// Output that waits: TcpConn's queue with the SendDrainer's thread, against
// real loopback peers that read slowly, late or never.
#include "internal/utility/send_drainer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/utility/address_limit_testutil.h"
#include "internal/utility/tcp_conn.h"

namespace utility {
namespace {

using namespace std::chrono_literals;
using SendClose = TcpConn::SendClose;

// A loopback connection whose client end has a small receive buffer and a
// real link's segment size, so the server end's send buffer stays small.
struct Link {
  std::shared_ptr<TcpConn> conn;  // server end
  int peer = -1;

  explicit Link(SendDrainer& d) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    int rcvbuf = 16 * 1024, mss = 1448;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ::setsockopt(peer, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int fd = ::accept(l, nullptr, nullptr);
    ::close(l);
    conn = std::make_shared<TcpConn>(fd, "127.0.0.1:1", &d);
  }
  ~Link() {
    if (conn) conn->Release();
    if (peer >= 0) ::close(peer);
  }
  // Reads until want bytes have come, or the peer is closed.
  std::string Read(size_t want) const {
    std::string got;
    char buf[16384];
    while (got.size() < want) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// Waits up to t for cond.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds t = 5s) {
  const auto end = std::chrono::steady_clock::now() + t;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Lines of many sizes, each of its own bytes, some far larger than the
// socket takes at once.
std::string LineNo(int i) {
  const size_t size = i % 50 == 0 ? 300000 : 100 + static_cast<size_t>(i * 37 % 5000);
  return std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n";
}

// A peer that reads slowly while lines keep coming gets every byte in the
// order written, a partly sent line going on where it stopped; once all is
// out the connection leaves the drainer and its bytes leave the budget.
TEST(SendDrainer, SlowReaderGetsEveryLineInOrder) {
  SendDrainer d(SendDrainer::Limits{});
  Link l(d);
  std::string want;
  for (int i = 0; i < 2000; i++) want += LineNo(i);
  std::string got;
  std::thread reader([&] {
    char buf[16384];
    while (got.size() < want.size()) {
      ssize_t n = ::recv(l.peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(200us);
    }
  });
  bool queued = false;
  for (int i = 0; i < 2000; i++) {
    // Keep below the connection's bound.
    ASSERT_TRUE(Eventually([&] { return l.conn->waiting_bytes() < 3u << 20; }));
    std::string err;
    ASSERT_TRUE(l.conn->WriteAll(LineNo(i), &err)) << i << " " << err;
    queued = queued || l.conn->waiting_bytes() > 0;
  }
  reader.join();
  EXPECT_TRUE(queued);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(Eventually([&] { return d.registered() == 0; }));
  EXPECT_EQ(l.conn->waiting_bytes(), 0u);
  EXPECT_EQ(d.waiting_bytes(), 0u);
  EXPECT_FALSE(l.conn->closed());
}

// A line of first bytes, n of 100 bytes, then one of last.
std::vector<size_t> ShortLinesBetween(size_t first, size_t n, size_t last) {
  std::vector<size_t> lines(n + 2, 100);
  lines.front() = first;
  lines.back() = last;
  return lines;
}

// The bounds on a connection that is not read: one line of any size is
// taken when nothing waits, but nothing may pile up past 4 MiB behind it;
// the budget of all connections refuses the line that would pass it, and
// so does a system that has no memory left for it. A refused write closes
// its connection alone, with its reason, and gives its bytes back.
TEST(SendDrainer, BoundsCloseTheConnectionThatPassesThem) {
  struct Case {
    const char* name;
    size_t budget;
    std::vector<size_t> lines;  // all taken but the last
    std::string_view error;
    SendClose why;
    size_t room = 0;  // when set, the address space left for the last line
  };
  const std::vector<Case> cases = {
      {"one line over the bound, then one byte", 64u << 20, {6u << 20, 1}, TcpConn::kSendBufferFull,
       SendClose::kMinerBound},
      {"lines that add up past the bound", 64u << 20, {1u << 20, 1u << 20, 1u << 20, 1u << 20, 1u << 20},
       TcpConn::kSendBufferFull, SendClose::kMinerBound},
      {"the budget of all connections", 3u << 20, {2u << 20, 2u << 20}, TcpConn::kSendBudgetFull,
       SendClose::kProcessBound},
      {"the bound counts bytes, not pages: 2,000 short lines behind a long one", 64u << 20,
       ShortLinesBetween(1u << 20, 2000, 3800u << 10), TcpConn::kSendBufferFull, SendClose::kMinerBound},
      {"no memory for the first line", 64u << 20, {8u << 20}, TcpConn::kSendNoMemory,
       SendClose::kNoMemory, 1u << 20},
      {"no memory for a line behind others", 64u << 20, {1u << 20, 3u << 20},
       TcpConn::kSendNoMemory, SendClose::kNoMemory, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendDrainer d(SendDrainer::Limits{.process_bytes = c.budget});
    Link other(d), l(d);
    ASSERT_TRUE(other.conn->WriteAll(std::string(512u << 10, 'o')));
    ASSERT_GT(other.conn->waiting_bytes(), 0u);
    std::string err;
    for (size_t i = 0; i + 1 < c.lines.size(); i++)
      ASSERT_TRUE(l.conn->WriteAll(std::string(c.lines[i], 'x'), &err)) << i << " " << err;
    EXPECT_FALSE(l.conn->closed());
    const std::string last(c.lines.back(), 'y');
    bool taken = true;
    if (c.room == 0) {
      taken = l.conn->WriteAll(last, &err);
    } else {
      testutil::AddressLimit limit(c.room);
      ASSERT_TRUE(limit.ok());
      taken = l.conn->WriteAll(last, &err);
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(err, c.error);
    EXPECT_TRUE(l.conn->closed());
    EXPECT_EQ(l.conn->send_close(), c.why);
    EXPECT_EQ(l.conn->waiting_bytes(), 0u);
    // Only the other connection's bytes are still held, and it goes on.
    EXPECT_EQ(d.waiting_bytes(), other.conn->waiting_bytes());
    EXPECT_EQ(d.registered(), 1u);
    EXPECT_FALSE(other.conn->closed());
    EXPECT_FALSE(l.conn->WriteAll("late\n", &err));
    EXPECT_EQ(err, "use of closed network connection");
    other.conn->Close();
    EXPECT_EQ(d.waiting_bytes(), 0u);
    EXPECT_EQ(d.registered(), 0u);
    EXPECT_EQ(other.conn->send_close(), SendClose::kNone);
  }
}

// A line that waits past the time limit closes its connection from the
// drainer's thread, while a peer that reads in time under the same limit
// keeps its connection.
TEST(SendDrainer, LineWaitingPastTheTimeLimitClosesItsConnection) {
  SendDrainer d(SendDrainer::Limits{.time_limit = 300ms, .tick = 20ms});
  Link mute(d), reader(d);
  const std::string line(1u << 20, 'z');
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mute.conn->WriteAll(line));
  ASSERT_TRUE(reader.conn->WriteAll(line));
  EXPECT_EQ(reader.Read(line.size()).size(), line.size());
  ASSERT_TRUE(Eventually([&] { return mute.conn->closed(); }));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(mute.conn->send_close(), SendClose::kTimedOut);
  EXPECT_TRUE(Eventually([&] { return d.registered() == 0; }));
  EXPECT_EQ(d.waiting_bytes(), 0u);
  EXPECT_FALSE(reader.conn->closed());
  // The peer sees the close once the bytes the socket had taken are read.
  EXPECT_LT(mute.Read(line.size() + 1).size(), line.size());
}

// A reader that stays behind but keeps reading: output waits all the time,
// longer than the time limit, yet each line leaves well within it, so the
// connection stays open.
TEST(SendDrainer, SteadyReaderBehindByLessThanTheLimitStays) {
  SendDrainer d(SendDrainer::Limits{.time_limit = 1000ms, .tick = 20ms});
  Link l(d);
  std::atomic<bool> stop{false};
  std::atomic<size_t> got{0};
  // About 8 MB/s.
  std::thread reader([&] {
    char buf[16384];
    while (!stop.load()) {
      ssize_t n = ::recv(l.peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) got += static_cast<size_t>(n);
      std::this_thread::sleep_for(2ms);
    }
  });
  // About 1 MB stays behind: about an eighth of a second's reading.
  const std::string line(16000, 's');
  size_t lowest = SIZE_MAX;
  const auto end = std::chrono::steady_clock::now() + 3s;
  std::string err;
  bool ok = true;
  while (ok && std::chrono::steady_clock::now() < end) {
    const size_t waiting = l.conn->waiting_bytes();
    if (std::chrono::steady_clock::now() > end - 2s) lowest = std::min(lowest, waiting);
    if (waiting < 1000000) ok = l.conn->WriteAll(line, &err);
    std::this_thread::sleep_for(1ms);
  }
  stop.store(true);
  reader.join();
  EXPECT_TRUE(ok) << err;
  EXPECT_FALSE(l.conn->closed());
  EXPECT_EQ(l.conn->send_close(), SendClose::kNone);
  EXPECT_GT(lowest, 0u) << "the output did not wait all the time";
  EXPECT_GT(got.load(), 4000000u);
}

// Close and Release, from another thread while the drainer works, drop the
// waiting output and give its bytes back; a peer that resets is closed by
// the drainer's failed send.
TEST(SendDrainer, CloseReleaseAndResetDropTheWaitingOutput) {
  for (int how = 0; how < 3; how++) {
    SCOPED_TRACE(how);
    SendDrainer d(SendDrainer::Limits{});
    Link l(d);
    ASSERT_TRUE(l.conn->WriteAll(std::string(2u << 20, 'q')));
    ASSERT_GT(d.waiting_bytes(), 0u);
    if (how == 0) {
      std::thread([&] { l.conn->Close(); }).join();
    } else if (how == 1) {
      std::thread([&] { l.conn->Release(); }).join();
      EXPECT_EQ(l.conn->fd(), -1);
    } else {
      linger lg{1, 0};
      ::setsockopt(l.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(l.peer);
      l.peer = -1;
    }
    EXPECT_TRUE(Eventually([&] { return l.conn->closed(); }));
    EXPECT_TRUE(Eventually([&] { return d.registered() == 0; }));
    EXPECT_EQ(d.waiting_bytes(), 0u);
    EXPECT_EQ(l.conn->send_close(), SendClose::kNone);
  }
}

}  // namespace
}  // namespace utility
