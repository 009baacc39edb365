#include "internal/utility/tcp_conn.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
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
  if (!out_.empty()) return Queue(data, err);
  size_t sent = 0;
  if (!SendSome(data, &sent)) {
    if (err) *err = closed() ? std::string(kClosedError) : std::strerror(errno);
    return false;
  }
  return sent == data.size() || Queue(data.substr(sent), err);
}

bool TcpConn::Queue(std::string_view rest, std::string* err) {
  // With nothing waiting any line is taken: the bound is on what piles up.
  if (!out_.empty() && out_.size() + rest.size() > kMaxWaitingBytes)
    return Refuse(SendClose::kMinerBound, kSendBufferFull, err);
  if (!drainer_->Take(rest.size())) return Refuse(SendClose::kProcessBound, kSendBudgetFull, err);
  const bool first = out_.empty();
  if (!AddMark(gone_ + out_.size() + rest.size()) || !out_.Append(rest)) {
    drainer_->Give(rest.size());
    return Refuse(SendClose::kNoMemory, kSendNoMemory, err);
  }
  if (!first) return true;
  std::shared_ptr<TcpConn> self = weak_from_this().lock();  // null unless made shared
  errno = EINVAL;
  {
    ReaderLock fl(&fd_lock_);
    if (self && fd_ >= 0) out_id_ = drainer_->Add(std::move(self), fd_);
  }
  if (out_id_ != 0) return true;
  const std::string why = std::string("cannot wait for the socket: ") + std::strerror(errno);
  CloseLocked(SendClose::kNone);  // gives the bytes back
  if (err) *err = why;
  return false;
}

bool TcpConn::AddMark(uint64_t end) {
  const auto now = std::chrono::steady_clock::now();
  const auto tick = drainer_->limits().tick;
  if (!marks_.empty() && marks_.back().at.time_since_epoch() / tick == now.time_since_epoch() / tick) {
    marks_.back() = {end, now};
    return true;
  }
  try {
    marks_.push_back({end, now});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TcpConn::Refuse(SendClose why, std::string_view text, std::string* err) {
  CloseLocked(why);
  if (err) *err = text;
  return false;
}

void TcpConn::SendWaiting() {
  MutexLock lk(&out_lock_);
  size_t sent = 0;
  const bool ok = SendSome(out_.view(), &sent);
  out_.Consume(sent);
  drainer_->Give(sent);
  gone_ += sent;
  while (!marks_.empty() && marks_.front().end <= gone_) marks_.pop_front();
  if (!ok) {
    // The peer is gone: its reader sees the close.
    CloseLocked(SendClose::kNone);
    return;
  }
  if (out_.empty()) DropOutput();
}

void TcpConn::CloseIfWaitingSince(std::chrono::steady_clock::time_point cutoff) {
  MutexLock lk(&out_lock_);
  if (!marks_.empty() && marks_.front().at < cutoff) CloseLocked(SendClose::kTimedOut);
}

void TcpConn::DropOutput() {
  drainer_->Give(out_.size());
  out_.Clear();
  marks_.clear();
  gone_ = 0;
  if (out_id_ == 0) return;
  {
    ReaderLock fl(&fd_lock_);
    drainer_->Remove(out_id_, fd_);
  }
  out_id_ = 0;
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
  return out_.size();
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
