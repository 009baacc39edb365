// End-to-end tests of the heightprobe program against a stand-in coin node
// on the probe's fixed address 127.0.0.1:16610.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodePort = 16610;
constexpr char kRequestBody[] = R"({"jsonrpc":"1.0","method":"getblockcount","params":[],"id":1})";

// A one-thread HTTP server on 127.0.0.1:16610 that reads each request and
// answers it with the same bytes, or closes it unanswered when the reply is
// empty.
class StandInNode {
 public:
  explicit StandInNode(std::string reply) : reply_(std::move(reply)) {}
  ~StandInNode() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  StandInNode(const StandInNode&) = delete;
  StandInNode& operator=(const StandInNode&) = delete;

  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kNodePort);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
      return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<Clock::time_point> Accepts() {
    std::lock_guard<std::mutex> l(mu_);
    return accepts_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        accepts_.push_back(Clock::now());
      }
      // The request is read in full in either case so that closing the
      // connection is an orderly end, not a reset.
      std::string req = ReadRequest(c);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      if (!reply_.empty()) {
        for (size_t off = 0; off < reply_.size();) {
          ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      close(c);
    }
  }

  // Headers, then as many body bytes as Content-Length announces.
  static std::string ReadRequest(int c) {
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    for (;;) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t want = 0;
        size_t cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want = std::stoul(req.substr(cl + 16));
        if (req.size() >= end + 4 + want) return req;
      }
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return req;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;      // guarded by mu_
  std::vector<Clock::time_point> accepts_;  // guarded by mu_
};

std::string HttpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Runs the probe; returns its exit status and sets *out to its standard output.
int RunProbe(std::string* out) { return testenv::Shell(HEIGHTPROBE_BIN, out); }

TEST(HeightprobeTest, OneAnswerPerCase) {
  struct Case {
    const char* name;
    std::string reply;
    std::string line;
  } cases[] = {
      {"count", HttpReply("200 OK", R"({"result":123456,"error":null,"id":1})"), "123456\n"},
      {"zero", HttpReply("200 OK", R"({"result":0,"error":null,"id":1})"), "0\n"},
      // Nodes send a JSON-RPC error with status 500; the error's text counts.
      {"rpc error",
       HttpReply("500 Internal Server Error",
                 R"({"result":null,"error":{"code":-28,"message":"Loading block index..."},"id":1})"),
       "获取高度错误： -28: Loading block index...\n"},
      {"rpc error with 200",
       HttpReply("200 OK", R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"),
       "获取高度错误： -32601: Method not found\n"},
      {"http status", HttpReply("401 Unauthorized", ""), "获取高度错误： HTTP status 401\n"},
      {"not an integer", HttpReply("200 OK", R"({"result":"12","error":null,"id":1})"),
       "获取高度错误： result is not an integer: \"12\"\n"},
      {"fraction", HttpReply("200 OK", R"({"result":1.5,"error":null,"id":1})"),
       "获取高度错误： result is not an integer: 1.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInNode node(c.reply);
    ASSERT_TRUE(node.Start()) << "port " << kNodePort << " is taken";
    std::string out;
    EXPECT_EQ(RunProbe(&out), 0);
    EXPECT_EQ(out, c.line);
    // Answered calls, errors included, are never repeated.
    std::vector<std::string> reqs = node.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& r = reqs[0];
    EXPECT_EQ(r.rfind("POST / HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nAuthorization: Basic Og==\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nHost: 127.0.0.1:16610\r\n"), std::string::npos) << r;
    size_t body = r.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(r.substr(body + 4), kRequestBody);
  }
}

// A node that accepts and hangs up gives no answer: ten attempts with pauses
// of 0.5 s, 1 s, ... 4.5 s between them, then the last error.
TEST(HeightprobeTest, RetriesUnansweredCallsTenTimes) {
  StandInNode node("");
  ASSERT_TRUE(node.Start());
  std::string out;
  EXPECT_EQ(RunProbe(&out), 0);
  EXPECT_EQ(out, "获取高度错误： Empty reply from server\n");
  std::vector<Clock::time_point> at = node.Accepts();
  ASSERT_EQ(at.size(), 10u);
  for (size_t i = 1; i < at.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]);
    EXPECT_GE(gap.count(), 500 * static_cast<long>(i) - 20) << "pause after attempt " << i;
  }
}

TEST(HeightprobeTest, NoListener) {
  auto start = Clock::now();
  std::string out;
  EXPECT_EQ(RunProbe(&out), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::string label = "获取高度错误： ";
  ASSERT_EQ(out.rfind(label, 0), 0u) << out;
  EXPECT_NE(out.find("127.0.0.1 port 16610"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line";
  EXPECT_GE(took.count(), 22500) << "the ten attempts pause 22.5 s in all";
}

}  // namespace
