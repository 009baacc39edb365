// Release of a connection's descriptor while other tasks read, write and
// close it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"

namespace {

using namespace std::chrono_literals;

// The server end of a fresh loopback connection; *peer is the client end.
std::shared_ptr<utility::TcpConn> Accepted(utility::TcpListener& l, int* peer) {
  *peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l.Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(*peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string err;
  auto conn = l.Accept(&err);
  EXPECT_TRUE(conn) << err;
  return conn;
}

// Release closes the descriptor at once, also while another task is
// blocked reading from a quiet peer, and later calls never touch the
// number, which the system hands out again.
TEST(TcpRelease, ClosesDescriptorUnderBlockedReader) {
  std::string err;
  auto l = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l) << err;
  int peer = -1;
  auto conn = Accepted(*l, &peer);
  ASSERT_TRUE(conn);
  const int fd = conn->fd();

  std::thread reader([&] {
    char buf[8];
    EXPECT_EQ(conn->Read(buf, sizeof buf), 0);
  });
  std::this_thread::sleep_for(200ms);
  conn->Release();
  reader.join();
  EXPECT_EQ(conn->fd(), -1);
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  int reused = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(reused, fd);
  char buf[8];
  EXPECT_EQ(conn->Read(buf, sizeof buf), 0);
  EXPECT_FALSE(conn->WriteAll("late", &err));
  EXPECT_EQ(err, "use of closed network connection");
  conn->Close();
  conn->Release();
  int type = 0;
  socklen_t len = sizeof type;
  EXPECT_EQ(::getsockopt(reused, SOL_SOCKET, SO_TYPE, &type, &len), 0) << "the new socket was closed";
  ::close(reused);
  ::close(peer);
}

// Writers, a reader and closers on many connections while each is
// released: every call returns and every descriptor is gone.
TEST(TcpRelease, RacesWithWritersReaderAndClose) {
  std::string err;
  auto l = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l) << err;
  for (int round = 0; round < 50; round++) {
    int peer = -1;
    auto conn = Accepted(*l, &peer);
    ASSERT_TRUE(conn);
    const int fd = conn->fd();
    std::vector<std::thread> tasks;
    for (int w = 0; w < 2; w++) {
      tasks.emplace_back([&] {
        while (conn->WriteAll("{\"id\":1}\n")) {
        }
      });
    }
    tasks.emplace_back([&] {
      char buf[64];
      while (conn->Read(buf, sizeof buf) > 0) {
      }
    });
    tasks.emplace_back([&] { conn->Close(); });
    conn->Release();
    for (auto& t : tasks) t.join();
    EXPECT_EQ(conn->fd(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    ::close(peer);
  }
}

}  // namespace
