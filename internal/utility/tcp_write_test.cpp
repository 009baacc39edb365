// TcpConn::WriteAll never waits: against peers that read and that do not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"

namespace {

struct Pair {
  std::shared_ptr<utility::TcpConn> conn;  // server end
  int peer = -1;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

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

const std::string kBlob(32 << 20, 'x');  // more than both socket buffers hold

// A write that the socket cannot take whole returns at once with the rest
// queued, even a line past the connection's bound when nothing waits; one
// more line behind it passes the bound and closes the connection. The
// descriptor stays blocking for the reader.
TEST(TcpWrite, WriteBeyondTheSocketQueuesWithoutWaiting) {
  Pair p;
  Connect(p);
  std::string err;
  EXPECT_TRUE(p.conn->WriteAll(kBlob, &err)) << err;
  EXPECT_GT(p.conn->waiting_bytes(), 0u);
  EXPECT_FALSE(p.conn->closed());
  EXPECT_EQ(::fcntl(p.conn->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(p.conn->WriteAll("x\n", &err));
  EXPECT_EQ(err, utility::TcpConn::kSendBufferFull);
  EXPECT_TRUE(p.conn->closed());
  EXPECT_EQ(p.conn->waiting_bytes(), 0u);
}

// A peer that reads everything gets every byte of every write.
TEST(TcpWrite, ReaderThatKeepsUpGetsEveryLine) {
  Pair p;
  Connect(p);
  const std::string line(1000, 'z');
  std::string got;
  for (int i = 0; i < 1000; i++) {
    std::string err;
    ASSERT_TRUE(p.conn->WriteAll(line, &err)) << i << " " << err;
    while (got.size() < line.size() * static_cast<size_t>(i + 1)) {
      char buf[4096];
      ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got.size(), 1000u * line.size());
  EXPECT_EQ(got.find_first_not_of('z'), std::string::npos);
}

}  // namespace
