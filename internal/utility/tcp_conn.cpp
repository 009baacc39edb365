#include "internal/utility/tcp_conn.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/utility/send_drainer.h"

namespace utility {

namespace {

constexpr std::string_view kClosedError = "use of closed network connection";

}  // namespace

TcpConn::TcpConn(int fd, std::string remote_addr, SendDrainer* drainer)
    : fd_(fd), remote_(std::move(remote_addr)), drainer_(drainer ? drainer : &SendDrainer::Process()) {}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConn::SendSome(std::string_view data, size_t* sent) {
  *sent = 0;
  // The lock is held for this call only, so Release() waits at most for
  // one send.
  ReaderLock lk(&fd_lock_);
  while (*sent < data.size()) {
    if (closed()) {
      errno = EPIPE;
      return false;
    }
    // Per call rather than on the descriptor, which stays blocking for the
    // reader.
    ssize_t n = ::send(fd_, data.data() + *sent, data.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool TcpConn::WriteAll(std::string_view data, std::string* err) {
  MutexLock lk(&out_lock_);
  if (closed()) {
    if (err) *err = kClosedError;
    return false;
  }
  // Behind what waits, to keep the order.
  if (out_) return Queue(data, err);
  size_t sent = 0;
  if (!SendSome(data, &sent)) {
    if (err) *err = closed() ? std::string(kClosedError) : std::strerror(errno);
    return false;
  }
  return sent == data.size() || Queue(data.substr(sent), err);
}

bool TcpConn::Queue(std::string_view rest, std::string* err) {
  const size_t cost = PageBuffer::MappedFor(rest.size());
  // With nothing waiting any line is taken: the bound is on what piles up.
  if (out_ && out_->bytes + cost > kMaxWaitingBytes) {
    CloseLocked(SendClose::kMinerBound);
    if (err) *err = kSendBufferFull;
    return false;
  }
  if (!drainer_->Take(cost)) {
    CloseLocked(SendClose::kProcessBound);
    if (err) *err = kSendBudgetFull;
    return false;
  }
  PageBuffer copy(rest);
  if (!copy.ok()) {
    drainer_->Give(cost);
    CloseLocked(SendClose::kNone);
    if (err) *err = "no memory for the output";
    return false;
  }
  if (!out_) {
    auto out = std::make_unique<Output>();
    std::shared_ptr<TcpConn> self = weak_from_this().lock();  // null unless made shared
    errno = EINVAL;
    {
      ReaderLock fl(&fd_lock_);
      if (self && fd_ >= 0) out->id = drainer_->Add(std::move(self), fd_);
    }
    if (out->id == 0) {
      const int saved = errno;
      drainer_->Give(cost);
      CloseLocked(SendClose::kNone);
      if (err) *err = std::string("cannot wait for the socket: ") + std::strerror(saved);
      return false;
    }
    out_ = std::move(out);
  }
  out_->chunks.push_back(Chunk{std::move(copy), 0, std::chrono::steady_clock::now()});
  out_->bytes += cost;
  return true;
}

void TcpConn::SendWaiting() {
  MutexLock lk(&out_lock_);
  while (out_ && !out_->chunks.empty()) {
    Chunk& c = out_->chunks.front();
    size_t sent = 0;
    const bool ok = SendSome(c.bytes.view().substr(c.sent), &sent);
    c.sent += sent;
    if (!ok) {
      // The peer is gone: its reader sees the close.
      CloseLocked(SendClose::kNone);
      return;
    }
    if (c.sent < c.bytes.view().size()) return;  // the socket is full again
    out_->bytes -= c.bytes.mapped();
    drainer_->Give(c.bytes.mapped());
    out_->chunks.pop_front();
  }
  DropOutput();
}

void TcpConn::CloseIfWaitingSince(std::chrono::steady_clock::time_point cutoff) {
  MutexLock lk(&out_lock_);
  if (out_ && !out_->chunks.empty() && out_->chunks.front().queued < cutoff) {
    CloseLocked(SendClose::kTimedOut);
  }
}

void TcpConn::DropOutput() {
  if (!out_) return;
  drainer_->Give(out_->bytes);
  {
    ReaderLock fl(&fd_lock_);
    drainer_->Remove(out_->id, fd_);
  }
  out_.reset();
}

void TcpConn::CloseLocked(SendClose why) {
  DropOutput();
  if (closed()) return;
  send_close_.store(why, std::memory_order_release);
  closed_.store(true, std::memory_order_release);
  ReaderLock lk(&fd_lock_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

size_t TcpConn::waiting_bytes() const {
  MutexLock lk(&out_lock_);
  return out_ ? out_->bytes : 0;
}

ssize_t TcpConn::Read(char* buf, size_t n) {
  ssize_t r;
  int saved;
  {
    ReaderLock lk(&fd_lock_);
    do {
      if (closed()) return 0;
      r = ::recv(fd_, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    saved = errno;
  }
  errno = saved;  // the caller reads it on -1
  return r;
}

void TcpConn::Close() {
  MutexLock lk(&out_lock_);
  CloseLocked(SendClose::kNone);
}

void TcpConn::Release() {
  {
    // Shuts down as well, so the calls in progress return and let go of
    // the lock below.
    MutexLock lk(&out_lock_);
    CloseLocked(SendClose::kNone);
  }
  WriterLock lk(&fd_lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace utility
