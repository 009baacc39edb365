#include "tests/support/testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace testenv {
namespace {

// The ports handed to programs under test lie below the kernel's range for
// outgoing connections (where any client's connection could take them
// before the program binds), are never handed out twice, and bind.
TEST(FreePort, BelowTheOutgoingRangeDistinctAndFree) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  ASSERT_TRUE(in >> lo);
  std::set<int> seen;
  for (int i = 0; i < 200; i++) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    EXPECT_LT(port, lo);
    EXPECT_TRUE(seen.insert(port).second) << port;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    close(fd);
  }
}

}  // namespace
}  // namespace testenv
