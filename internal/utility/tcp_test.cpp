/*
 * Runs the listener and its connections against real loopback sockets. Listeners that should open
 * ask for port 0, and the clients dial whatever Port() then reports, so no fixed port has to be
 * free. A client's connect completes in the listen backlog before Accept is called, which lets one
 * thread play both ends. Threads appear only where a call has to be blocked while another closes
 * it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"

namespace {

// Returns a blocking IPv4 client socket that the caller must close. A failed connect is recorded
// as a test failure, but the descriptor is still returned.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(Tcp, AcceptReadWriteAndRemoteAddress) {
  std::string err;
  auto l = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l) << err;
  int c = Dial(l->Port());
  auto conn = l->Accept(&err);
  ASSERT_TRUE(conn) << err;
  // rfind with position 0 matches only at the start, so this tests the prefix; the port after it
  // is the client's own, chosen by the system.
  EXPECT_EQ(conn->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << conn->RemoteAddr();
  ASSERT_TRUE(conn->WriteAll("hello\n", &err)) << err;
  char buf[16];
  // The six bytes are "hello" and the newline.
  ASSERT_EQ(::read(c, buf, sizeof buf), 6);
  ASSERT_EQ(::write(c, "x", 1), 1);
  EXPECT_EQ(conn->Read(buf, sizeof buf), 1);
  ::close(c);
}

// Connects from the loopback address of one family; *local is the
// client's own "host:port" as the server should print it.
int DialFrom(int family, int port, std::string* local) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
    len = sizeof *a;
  }
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  // The system picks the client's port during connect, so it can only be asked for afterwards.
  sockaddr_storage me{};
  socklen_t mlen = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &mlen);
  const int mport = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&me)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port);
  *local = (family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(mport);
  return fd;
}

// The peer's address as the miners table shows it: an IPv4 peer of a
// dual-stack listener reads as plain IPv4, not as ::ffff:a.b.c.d.
TEST(Tcp, RemoteAddressOfEachFamily) {
  // With ":0" the listener takes both families on one socket, so the first two cases reach the
  // same kind of listener, once over IPv4 and once over IPv6.
  struct Case {
    const char* listen;
    int family;
  } cases[] = {
      {":0", AF_INET}, {":0", AF_INET6}, {"127.0.0.1:0", AF_INET}, {"[::1]:0", AF_INET6},
  };
  for (const Case& c : cases) {
    std::string err, want;
    auto l = utility::TcpListener::Listen(c.listen, &err);
    ASSERT_TRUE(l) << c.listen << ": " << err;
    int fd = DialFrom(c.family, l->Port(), &want);
    auto conn = l->Accept(&err);
    ASSERT_TRUE(conn) << err;
    EXPECT_EQ(conn->RemoteAddr(), want) << c.listen;
    ::close(fd);
  }
}

// Stop closes connections and the listener from another task: a blocked
// read and a blocked accept both return.
TEST(Tcp, CloseWakesBlockedReadAndAccept) {
  std::string err;
  auto l = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l) << err;
  int c = Dial(l->Port());
  auto conn = l->Accept(&err);
  ASSERT_TRUE(conn);

  std::thread reader([&] {
    char buf[8];
    // Accepts end of stream (0) as well as an error (-1); only received data would fail.
    EXPECT_LE(conn->Read(buf, sizeof buf), 0);
  });
  std::thread acceptor([&] {
    std::string e;
    EXPECT_FALSE(l->Accept(&e));
    EXPECT_FALSE(e.empty());
  });
  // Gives both threads time to block. One that starts late still passes, since Read and Accept
  // check closed() before they wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  conn->Close();
  l->Close();
  // A call that was not woken would hang the test here instead of failing an expectation.
  reader.join();
  acceptor.join();
  EXPECT_FALSE(conn->WriteAll("late", &err));
  ::close(c);
}

TEST(Tcp, ListenErrors) {
  std::string err;
  EXPECT_FALSE(utility::TcpListener::Listen("no-port", &err));
  EXPECT_FALSE(err.empty());
  // No port is taken modulo 65536, nor looked up by name.
  for (const char* addr : {"127.0.0.1:70000", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80",
                           "127.0.0.1: 80", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:0x50"}) {
    err.clear();
    auto l = utility::TcpListener::Listen(addr, &err);
    // Wrapped modulo 65536, 70000 would become 4464 and 65536 would become 0, which means any free
    // port; the message prints the port that was taken.
    EXPECT_FALSE(l) << addr << " listened on " << (l ? l->Port() : 0);
    EXPECT_EQ(err, std::string("listen tcp ") + addr + ": invalid port");
  }
  auto l = utility::TcpListener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l);
  err.clear();
  // The first listener is still alive and holds the port, so the second bind fails although Listen
  // sets SO_REUSEADDR.
  EXPECT_FALSE(utility::TcpListener::Listen("127.0.0.1:" + std::to_string(l->Port()), &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
