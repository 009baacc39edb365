// Stratum test clients: one miner connection with exact line reads, and a
// swarm of many connections driven from one thread with epoll, for the
// end-to-end suites and the load tool.
//
// Lines are returned exactly as received, "\n" included. Nothing here
// parses JSON: callers compare bytes.
//
// Not thread-safe; one test thread owns each object.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testenv {

class StratumConn {
 public:
  // Connects to 127.0.0.1:port. rcvbuf > 0 shrinks the receive buffer
  // before connecting (a small one makes a peer that never reads fill up
  // fast); maxseg > 0 sets the segment size as a real link's would (on
  // loopback the sender's buffer then starts at tens of KiB, not MiB).
  // Null with *err set on failure.
  static std::unique_ptr<StratumConn> Connect(int port, std::string* err, int rcvbuf = 0,
                                              int maxseg = 0);
  ~StratumConn();
  StratumConn(const StratumConn&) = delete;
  StratumConn& operator=(const StratumConn&) = delete;

  // Writes all bytes (no "\n" is added).
  bool Send(std::string_view bytes);
  // The next line, or nothing when none is complete within timeout or the
  // peer closed first (a partial last line is returned at the close).
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The next line that contains needle; earlier lines are skipped.
  std::optional<std::string> ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // True when the peer closes (or resets) within timeout; what arrives
  // before is kept for ReadLine.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // True when nothing at all arrives for d.
  bool Quiet(std::chrono::milliseconds d);
  bool peer_closed() const { return closed_; }
  int fd() const { return fd_; }
  void Close();

 private:
  explicit StratumConn(int fd) : fd_(fd) {}
  // Reads what is there, waiting at most timeout for something. False when
  // nothing came (timeout or close).
  bool Fill(std::chrono::milliseconds timeout);

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

// Many connections from one process.
class StratumSwarm {
 public:
  StratumSwarm();
  ~StratumSwarm();
  StratumSwarm(const StratumSwarm&) = delete;
  StratumSwarm& operator=(const StratumSwarm&) = delete;

  // Opens n more connections to 127.0.0.1:port, rcvbuf and maxseg as for
  // StratumConn::Connect. False with *err at the first that fails (those
  // opened stay).
  bool Open(int port, size_t n, std::string* err, int rcvbuf = 0, int maxseg = 0);
  size_t size() const { return conns_.size(); }

  // Sends line(i) to every connection i. False when a send failed.
  bool SendEach(const std::function<std::string(size_t)>& line);
  // Reads until every open connection has received, since the last
  // Mark(), a line containing needle, or timeout. Returns how many have.
  size_t WaitEach(std::string_view needle, std::chrono::milliseconds timeout);
  // Starts a new round for WaitEach and Count.
  void Mark();
  // Connections that received, since Mark(), a line containing needle.
  size_t Count(std::string_view needle) const;
  // Connections whose peer has closed.
  size_t ClosedCount() const;
  // Reads whatever is waiting, at most timeout.
  void Poll(std::chrono::milliseconds timeout);
  // The lines connection i received since Mark().
  const std::vector<std::string>& Lines(size_t i) const { return conns_[i].lines; }

 private:
  struct Conn {
    int fd = -1;
    std::string partial;
    std::vector<std::string> lines;  // since Mark()
    bool closed = false;
  };
  void ReadFrom(Conn& c);

  int ep_ = -1;
  std::vector<Conn> conns_;
};

}  // namespace testenv
