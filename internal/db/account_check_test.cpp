/*
 * Runs the account check against a real TLS server on the loopback address and compares the
 * result, the captured log lines and the requests received. The fixture makes a self-signed
 * certificate, which serves both as the server's identity and as the client's trusted CA.
 * TlsServer answers from its own thread with bytes fixed at construction, so a test picks an
 * Answer, runs the check and then reads Requests(). The failure tests change one condition, such
 * as the certificate, the address or the completeness of the reply.
 */
#include "internal/db/account_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stderr_capture.h"
#include "tests/support/testenv.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 (or another name), made with the
// openssl command.
struct Cert {
  std::string cert, key;
};

Cert MakeCert(const testenv::TempDir& dir, const std::string& name, const std::string& san) {
  Cert c{dir.File(name + ".crt"), dir.File(name + ".key")};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=" + name + " -addext subjectAltName=" + san + " -keyout " + c.key +
      " -out " + c.cert + " 2>/dev/null";
  EXPECT_EQ(testenv::Shell(cmd), 0) << cmd;
  return c;
}

// What the test server does with one request.
struct Answer {
  std::string raw;         // the bytes sent back after the request
  bool stall = false;      // after raw, keep the connection open without more
};

// Content-Length tells the client where the body ends. A test that needs a broken reply builds its
// Answer by hand instead.
Answer Http(int status, const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
          false};
}

// One-connection-at-a-time HTTPS responder on 127.0.0.1: reads one request
// (headers and Content-Length body), records it, sends the scripted answer
// and closes.
class TlsServer {
 public:
  TlsServer(const Cert& cert, Answer answer) : answer_(std::move(answer)) {
    // OpenSSL writes to the socket with write(2): a client that hung up
    // must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_NE(ctx_, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port was 0 at bind, so the kernel picked a free one, which getsockname has just
    // reported.
    port_ = ntohs(a.sin_port);
    // Started last, when the context and the listening socket are ready. Starting it in the
    // initializer list would let Run use mu_ and requests_ before they are constructed, as they
    // are declared after thread_.
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    // Run and Hold poll for at most 50 ms before looking at stop_ again. The join must come before
    // the socket is closed and the context freed, since the thread uses both.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy made under the lock, so the caller can inspect it while the server thread goes
  // on.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an error are treated alike: go round again and look at stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Served on this same thread, so a stalled connection keeps later clients waiting in the
      // listen backlog.
      Serve(c);
      ::close(c);
    }
  }

  // Waits until the client closes or the server stops.
  void Hold(int c) {
    char b;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(c, &b, 1, MSG_PEEK) <= 0) return;
    }
  }

  // Handles one connection from handshake to shutdown. A failed handshake, as when the client
  // rejects the certificate, skips the request and the answer and goes straight to the clean-up.
  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      // The total size is unknown until the blank line after the headers has arrived, so want
      // stays npos until then. One read may bring part of the headers, or headers and body
      // together.
      while (want == std::string::npos || req.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: "; stoul stops at the first character after the
          // digits. Without that header the body counts as empty.
          size_t body_len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          // With the blank line found at offset 150 and a body of 28 bytes, want is 150 + 4 + 28 =
          // 182.
          want = end + 4 + body_len;
        }
      }
      // The client may end a completed handshake without a request (a
      // name check after the handshake); that is no request.
      if (!req.empty()) {
        // Recorded before the answer goes out, so a client that has received its answer can count
        // on finding the request here.
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      // An empty raw sends nothing, which together with stall makes a service that accepts the
      // request and stays silent.
      if (!answer_.raw.empty()) SSL_write(ssl, answer_.raw.data(), static_cast<int>(answer_.raw.size()));
      if (answer_.stall) Hold(c);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // OpenSSL queues errors per thread. Clearing them keeps a failed handshake from affecting how
    // the next connection's errors are read.
    ERR_clear_error();
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

class AccountCheck : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test gets its own directory and
  // certificate.
  void SetUp() override { cert_ = MakeCert(dir_, "127.0.0.1", "IP:127.0.0.1"); }

  // Gives the client the fixture's certificate as its CA file. A server started with another
  // certificate would be refused under this configuration.
  AccountCheckConfig Trusting(const TlsServer& s, std::chrono::milliseconds timeout = 5s) {
    return {s.Url(), cert_.cert, timeout};
  }

  testenv::TempDir dir_;
  Cert cert_;
};

TEST(AccountCheckBody, IsTheCompactObjectWithCoinAlph) {
  EXPECT_EQ(CheckAccountBody("alice"), R"({"coin":"alph","ma":"alice"})");
  // A quote and a backslash in the user name must be escaped, or they would end the string early
  // or change its meaning.
  EXPECT_EQ(CheckAccountBody("a\"b\\c"), R"({"coin":"alph","ma":"a\"b\\c"})");
  EXPECT_EQ(CheckAccountBody(""), R"({"coin":"alph","ma":""})");
}

TEST_F(AccountCheck, PostsTheBodyToTheCheckPathAndPermitsOnlyStatus200True) {
  TlsServer s(cert_, Http(200, "true"));
  testenv::StderrCapture cap;
  EXPECT_TRUE(CheckUserIsPermitted(Trusting(s), "alice"));
  EXPECT_EQ(cap.Take(), std::vector<std::string>{"CheckUserIsPermitted true"});

  auto reqs = s.Requests();
  // Exactly one request also shows that the check does not retry.
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& r = reqs[0];
  // A find result of 0 anchors the match to the very start of the request, so the method, path and
  // protocol version are all checked.
  EXPECT_EQ(r.rfind("POST /api/pool/checkAccount HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), R"({"coin":"alph","ma":"alice"})");
}

TEST_F(AccountCheck, BaseAddressWithTrailingSlashGivesTheSamePath) {
  TlsServer s(cert_, Http(200, "true"));
  testenv::StderrCapture cap;
  AccountCheckConfig cfg = Trusting(s);
  cfg.BaseUrl += "/";
  EXPECT_TRUE(CheckUserIsPermitted(cfg, "bob"));
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].rfind("POST /api/pool/checkAccount HTTP/1.1\r\n", 0), 0u);
}

// The bodies sent with status 200 differ from "true" by case, blanks or content. The rows with
// another status do carry "true", so the status alone must refuse them, and they log nothing. For
// the body ending in a newline, two output lines are expected, the second being "!".
TEST_F(AccountCheck, EveryOtherAnswerRefuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> lines;  // process lines expected
  };
  const std::vector<Case> cases = {
      {"false", 200, "false", {"CheckUserIsPermitted false"}},
      {"capitals", 200, "True", {"CheckUserIsPermitted True"}},
      {"digit", 200, "1", {"CheckUserIsPermitted 1"}},
      {"empty", 200, "", {"CheckUserIsPermitted "}},
      {"leading blank", 200, " true", {"CheckUserIsPermitted  true"}},
      {"newline after", 200, "true\n", {"CheckUserIsPermitted true", "!"}},
      {"201", 201, "true", {}},
      {"403", 403, "true", {}},
      {"500", 500, "true", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer s(cert_, Http(c.status, c.body));
    testenv::StderrCapture cap;
    EXPECT_FALSE(CheckUserIsPermitted(Trusting(s), "alice"));
    EXPECT_EQ(cap.Take(), c.lines);
    EXPECT_EQ(s.Requests().size(), 1u);
  }
}

// Cuts each line to its first n characters, because the text after the fixed start comes from
// libcurl and can differ between versions. The two starts are 27 and 29 characters long, counting
// the final blank.
std::vector<std::string> Prefixes(const std::vector<std::string>& lines, size_t n) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(0, n));
  return out;
}

TEST_F(AccountCheck, UntrustedCertificateIsRefusedBeforeAnyRequest) {
  TlsServer s(cert_, Http(200, "true"));
  testenv::StderrCapture cap;
  // The system store does not know the self-signed certificate.
  EXPECT_FALSE(CheckUserIsPermitted({s.Url(), "", 5s}, "alice"));
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error making POST request: ", 0), 0u) << lines[0];
  // The certificate is rejected during the handshake, so the user name has not been sent.
  EXPECT_TRUE(s.Requests().empty());
}

TEST_F(AccountCheck, TrustedCertificateForAnotherNameIsRefused) {
  Cert other = MakeCert(dir_, "other.example", "DNS:other.example");
  TlsServer s(other, Http(200, "true"));
  testenv::StderrCapture cap;
  EXPECT_FALSE(CheckUserIsPermitted({s.Url(), other.cert, 5s}, "alice"));
  EXPECT_EQ(Prefixes(cap.Take(), 27), std::vector<std::string>{"Error making POST request: "});
  EXPECT_TRUE(s.Requests().empty());
}

// The first address has a scheme outside the allowed "https". The second leaves a bare path with
// no scheme or host. Both fail with status 0 and so log the request error.
TEST_F(AccountCheck, PlainHttpAndMissingAddressAreRefused) {
  testenv::StderrCapture cap;
  int port = testenv::FreePort();
  EXPECT_FALSE(CheckUserIsPermitted({"http://127.0.0.1:" + std::to_string(port), "", 2s}, "a"));
  EXPECT_FALSE(CheckUserIsPermitted({"", "", 2s}, "a"));
  EXPECT_EQ(Prefixes(cap.Take(), 27),
            (std::vector<std::string>{"Error making POST request: ", "Error making POST request: "}));
}

TEST_F(AccountCheck, NothingListeningIsRefused) {
  testenv::StderrCapture cap;
  int port = testenv::FreePort();
  EXPECT_FALSE(CheckUserIsPermitted({"https://127.0.0.1:" + std::to_string(port), cert_.cert, 2s}, "a"));
  EXPECT_EQ(Prefixes(cap.Take(), 27), std::vector<std::string>{"Error making POST request: "});
}

// No response arrives, so the status stays 0 and the line reports the request, not the body. The 5
// s bound is far above the 300 ms limit, which leaves room for a slow machine.
TEST_F(AccountCheck, SilentServiceRunsIntoTheTimeLimit) {
  TlsServer s(cert_, Answer{"", true});
  testenv::StderrCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckUserIsPermitted(Trusting(s, 300ms), "alice"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Prefixes(cap.Take(), 27), std::vector<std::string>{"Error making POST request: "});
}

// The four bytes that do arrive spell "true", yet the check must refuse, because the transfer
// result is tested before the body. The status is already 200 by then, which selects the body
// error line.
TEST_F(AccountCheck, BodyCutShortIsAReadError) {
  // Status 200 promising 10 bytes: once with the connection closed after 4,
  // once with it left open until the time limit.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ntrue";
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "closed");
    TlsServer s(cert_, Answer{head, stall});
    testenv::StderrCapture cap;
    EXPECT_FALSE(CheckUserIsPermitted(Trusting(s, 500ms), "alice"));
    EXPECT_EQ(Prefixes(cap.Take(), 29), std::vector<std::string>{"Error reading response body: "});
  }
}

}  // namespace
}  // namespace db
