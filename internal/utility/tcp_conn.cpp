#include "internal/utility/tcp_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace utility {

TcpConn::TcpConn(int fd, std::string remote_addr) : fd_(fd), remote_(std::move(remote_addr)) {}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConn::WriteAll(std::string_view data, std::string* err) {
  while (!data.empty()) {
    // The lock is held for one call at a time, so Release() waits at most
    // for one send.
    ReaderLock lk(&fd_lock_);
    if (closed()) {
      if (err) *err = "use of closed network connection";
      return false;
    }
    // Per call rather than on the descriptor, which stays blocking for the
    // reader.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (err) *err = errno == EAGAIN || errno == EWOULDBLOCK ? kSendBufferFull : std::strerror(errno);
    return false;
  }
  return true;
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
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ReaderLock lk(&fd_lock_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::Release() {
  closed_.store(true, std::memory_order_release);
  {
    // Shut down here as well: a Close() racing with this one may not have
    // woken the calls in progress yet, and they would hold the lock below.
    ReaderLock lk(&fd_lock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  WriterLock lk(&fd_lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace utility
