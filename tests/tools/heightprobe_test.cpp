// End-to-end tests of the heightprobe program against a stand-in coin node
// on the probe's fixed address 127.0.0.1:16610.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// One answer from the node and the single line the probe prints for it.
struct AnswerCase {
  std::string name;
  std::string reply;
  std::string line;
};

// Runs the probe once per case against a node giving that answer. Answered
// calls, errors included, are never repeated, and every call is the same
// request.
void ExpectLines(const std::vector<AnswerCase>& cases) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    StandInNode node(c.reply);
    ASSERT_TRUE(node.Start()) << "port " << kNodePort << " is taken";
    std::string out;
    EXPECT_EQ(RunProbe(&out), 0);
    EXPECT_EQ(out, c.line);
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

std::string CountReply(const std::string& result) {
  return HttpReply("200 OK", R"({"result":)" + result + R"(,"error":null,"id":1})");
}

std::string RpcErrorReply(const std::string& error) {
  return HttpReply("200 OK", R"({"result":null,"error":)" + error + R"(,"id":1})");
}

TEST(HeightprobeTest, OneAnswerPerCase) {
  ExpectLines({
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
  });
}

// A count reply padded with a member the probe ignores to exactly size bytes.
std::string PaddedCountBody(size_t size) {
  const std::string head = R"({"result":7,"error":null,"id":1,"pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string ChunkedReply(const std::string& body, size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  for (size_t off = 0; off < body.size(); off += chunk) {
    std::string part = body.substr(off, chunk);
    snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    out += size_line + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A block count reply is tiny; a node that sends more than 1 MiB gets an
// error line at once, however the body is framed.
TEST(HeightprobeTest, ReplyBodyIsCapped) {
  constexpr size_t kCap = 1 << 20;
  const std::string too_big = "获取高度错误： reply body larger than 1048576 bytes\n";
  const std::string over = PaddedCountBody(8 * kCap);
  ExpectLines({
      {"at the cap", HttpReply("200 OK", PaddedCountBody(kCap)), "7\n"},
      {"one byte over", HttpReply("200 OK", PaddedCountBody(kCap + 1)), too_big},
      {"announced length", HttpReply("200 OK", over), too_big},
      {"no length, ends at close",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + over,
       too_big},
      {"chunked", ChunkedReply(over, 64 * 1024), too_big},
      {"error status", HttpReply("500 Internal Server Error", over), too_big},
  });
}

// Text from the node never breaks the line: control characters and Unicode
// line breaks are written escaped, other characters as they came.
TEST(HeightprobeTest, NodeTextStaysOnOneLine) {
  ExpectLines({
      {"newline in message", RpcErrorReply(R"({"code":-1,"message":"warming up\n999999"})"),
       "获取高度错误： -1: warming up\\n999999\n"},
      {"C0 controls and DEL",
       RpcErrorReply(R"({"code":-1,"message":"a\r\tb\u0000c\u0001\u001b[1m\u007f\b\f"})"),
       "获取高度错误： -1: a\\r\\tb\\u0000c\\u0001\\u001b[1m\\u007f\\b\\f\n"},
      {"C1 controls and Unicode line breaks",
       RpcErrorReply(R"({"code":-1,"message":"a\u0085b\u009fc\u2028d\u2029e"})"),
       "获取高度错误： -1: a\\u0085b\\u009fc\\u2028d\\u2029e\n"},
      {"printable text kept",
       RpcErrorReply(R"({"code":-1,"message":"节点 \\ \"busy\" é\u00a0\u2027"})"),
       "获取高度错误： -1: 节点 \\ \"busy\" é\u00a0\u2027\n"},
      {"error as a text", RpcErrorReply(R"("line one\nline two")"),
       "获取高度错误： line one\\nline two\n"},
      {"message without code", RpcErrorReply(R"({"message":"x\ny"})"),
       "获取高度错误： x\\ny\n"},
      {"error with an HTTP error status",
       HttpReply("503 Service Unavailable",
                 R"({"result":null,"error":{"code":-28,"message":"Loading\r\n42"},"id":1})"),
       "获取高度错误： -28: Loading\\r\\n42\n"},
  });
}

// The count is a 64-bit signed integer; an integer outside it, however many
// digits it has, is out of range rather than "not an integer".
TEST(HeightprobeTest, CountRange) {
  const std::string out_of_range = "获取高度错误： block count out of range: ";
  const std::string not_integer = "获取高度错误： result is not an integer: ";
  ExpectLines({
      {"largest", CountReply("9223372036854775807"), "9223372036854775807\n"},
      {"just over", CountReply("9223372036854775808"), out_of_range + "9223372036854775808\n"},
      {"2^64-1", CountReply("18446744073709551615"), out_of_range + "18446744073709551615\n"},
      {"2^64", CountReply("18446744073709551616"), out_of_range + "18446744073709551616\n"},
      {"30 digits", CountReply("123456789012345678901234567890"),
       out_of_range + "123456789012345678901234567890\n"},
      {"30 digits negative", CountReply("-123456789012345678901234567890"),
       out_of_range + "-123456789012345678901234567890\n"},
      {"below the smallest", CountReply("-9223372036854775809"),
       out_of_range + "-9223372036854775809\n"},
      {"exponent form", CountReply("1e30"), not_integer + "1e+30\n"},
      {"integral fraction", CountReply("1.0"), not_integer + "1.0\n"},
      {"wide integer in another member",
       HttpReply("200 OK",
                 R"({"other":123456789012345678901234567890,"result":2.5,"error":null,"id":1})"),
       not_integer + "2.5\n"},
      {"wide integer nested in the result", CountReply("[123456789012345678901234567890]"),
       not_integer + "[1.2345678901234568e+29]\n"},
      {"later duplicate key wins", HttpReply("200 OK",
                 R"({"result":123456789012345678901234567890,"result":5,"error":null,"id":1})"),
       "5\n"},
  });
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
