/*
 * Test clients for a line-based TCP server on the loopback address. StratumConn is one blocking
 * connection: Fill moves received bytes into buf_, and the read and wait methods are built on it.
 * StratumSwarm holds many non-blocking connections in one epoll set; Poll sorts their input into
 * lines per connection, and Count and WaitEach search those. In both, closure is noticed only by
 * reading, so something must read or poll for it to show.
 */
#include "tests/support/stratum_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/support/testenv.h"

namespace testenv {

namespace {

using Clock = std::chrono::steady_clock;

int Dial(int port, int rcvbuf, int maxseg, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // The receive buffer and segment size must be set before connect, since the handshake announces
  // the limits derived from them.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (maxseg > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxseg, sizeof maxseg);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    if (err) *err = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAllFd(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Happens on the swarm's non-blocking sockets when the send buffer is full. Waits up to 1 s
      // for room, then tries again, with no overall limit if the peer never reads.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0, because poll and epoll_wait take a negative timeout as "wait forever".
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::unique_ptr<StratumConn> StratumConn::Connect(int port, std::string* err, int rcvbuf,
                                                  int maxseg) {
  int fd = Dial(port, rcvbuf, maxseg, err);
  if (fd < 0) return nullptr;
  return std::unique_ptr<StratumConn>(new StratumConn(fd));
}

StratumConn::~StratumConn() { Close(); }

void StratumConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool StratumConn::Send(std::string_view bytes) { return fd_ >= 0 && SendAllFd(fd_, bytes); }

// Returns false both on timeout and at the end of the connection; closed_ tells them apart. Does
// at most one recv per call.
bool StratumConn::Fill(std::chrono::milliseconds timeout) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (rc <= 0) return false;
  char b[65536];
  ssize_t n = ::recv(fd_, b, sizeof b, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(b, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> StratumConn::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (closed_) {
      if (buf_.empty()) return std::nullopt;
      // The peer has gone, so the unfinished rest is handed out once, without a newline; the next
      // call returns nothing.
      std::string rest;
      rest.swap(buf_);
      return rest;
    }
    // A false Fill alone does not end the wait: after a close the loop runs again to hand out what
    // is buffered, and an interrupted poll is retried until the deadline.
    if (!Fill(std::chrono::milliseconds(MsLeft(deadline))) && !closed_ &&
        Clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> StratumConn::ReadUntil(std::string_view needle,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Lines that do not match are consumed and lost to later reads.
    std::optional<std::string> l = ReadLine(std::chrono::milliseconds(MsLeft(deadline)));
    if (!l) return std::nullopt;
    if (l->find(needle) != std::string::npos) return l;
  }
}

bool StratumConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    if (Clock::now() >= deadline) return false;
    // Data that arrives before the close is kept in buf_ and can still be read with ReadLine.
    Fill(std::chrono::milliseconds(MsLeft(deadline)));
  }
  return true;
}

bool StratumConn::Quiet(std::chrono::milliseconds d) {
  // Bytes received earlier but not yet read also count as noise, as does a close during the wait.
  if (!buf_.empty()) return false;
  return !Fill(d) && !closed_;
}

StratumSwarm::StratumSwarm() { ep_ = ::epoll_create1(EPOLL_CLOEXEC); }

StratumSwarm::~StratumSwarm() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  if (ep_ >= 0) ::close(ep_);
}

bool StratumSwarm::Open(int port, size_t n, std::string* err, int rcvbuf, int maxseg) {
  conns_.reserve(conns_.size() + n);
  for (size_t i = 0; i < n; i++) {
    int fd = Dial(port, rcvbuf, maxseg, err);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    // Stores the index rather than a pointer, because a growing vector moves its elements. Entries
    // are never removed, so an index stays valid.
    ev.data.u64 = conns_.size();
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    Conn c;
    c.fd = fd;
    conns_.push_back(std::move(c));
  }
  return true;
}

bool StratumSwarm::SendEach(const std::function<std::string(size_t)>& line) {
  bool ok = true;
  for (size_t i = 0; i < conns_.size(); i++) {
    if (conns_[i].closed) continue;
    if (!SendAllFd(conns_[i].fd, line(i))) ok = false;
  }
  return ok;
}

// Reads until the socket would block, so it needs a non-blocking descriptor. Complete lines keep
// their newline and the tail waits for more: "a\nb\nc" gives two lines and leaves "c" in partial.
void StratumSwarm::ReadFrom(Conn& c) {
  char b[65536];
  for (;;) {
    ssize_t n = ::recv(c.fd, b, sizeof b, 0);
    if (n > 0) {
      c.partial.append(b, static_cast<size_t>(n));
      size_t at = 0, nl;
      while ((nl = c.partial.find('\n', at)) != std::string::npos) {
        c.lines.push_back(c.partial.substr(at, nl + 1 - at));
        at = nl + 1;
      }
      c.partial.erase(0, at);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    c.closed = true;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    return;
  }
}

void StratumSwarm::Poll(std::chrono::milliseconds timeout) {
  epoll_event evs[512];
  int n = ::epoll_wait(ep_, evs, 512, static_cast<int>(timeout.count()));
  // Handles at most 512 sockets per call; others that are ready are reported by a later Poll. An
  // error gives n = -1 and the loop is skipped.
  for (int i = 0; i < n; i++) ReadFrom(conns_[evs[i].data.u64]);
}

void StratumSwarm::Mark() {
  // Collects input that has already arrived before clearing, so that it is not counted as new
  // afterwards. Unfinished lines in partial are kept.
  Poll(std::chrono::milliseconds(0));
  for (Conn& c : conns_) c.lines.clear();
}

size_t StratumSwarm::Count(std::string_view needle) const {
  size_t k = 0;
  for (const Conn& c : conns_) {
    for (const std::string& l : c.lines) {
      if (l.find(needle) != std::string::npos) {
        k++;
        // Counts connections, not lines: one with three matches adds 1.
        break;
      }
    }
  }
  return k;
}

size_t StratumSwarm::ClosedCount() const {
  size_t k = 0;
  for (const Conn& c : conns_) k += c.closed ? 1 : 0;
  return k;
}

size_t StratumSwarm::WaitEach(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t have = Count(needle);
    // Closed connections are part of the total, so one that closed without a match keeps this
    // waiting until the deadline. The return value is then below the total.
    if (have == conns_.size() || Clock::now() >= deadline) return have;
    Poll(std::chrono::milliseconds(std::min(100, MsLeft(deadline))));
  }
}

}  // namespace testenv
