/*
 * Turns an address text into a bound, listening socket and hands each connection that arrives to a
 * TcpConn of its own. Listen checks the port text first, then tries the addresses getaddrinfo
 * gives, in order, until one binds and listens; the new object owns that descriptor. Accept loops
 * over accept4 and returns at the first connection or lasting error. Close sets closed_ before the
 * shutdown, so an Accept woken by it finds the flag set. The descriptor stays open until the
 * destructor, so its number cannot be handed out again under a running Accept.
 */
#include "internal/utility/tcp_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/utility/host_port.h"

namespace utility {
std::shared_ptr<TcpListener> TcpListener::Listen(const std::string& addr, std::string* err) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    if (err) *err = "listen tcp " + addr + ": missing port in address";
    return nullptr;
  }
  // getaddrinfo would take a port above 65535 modulo 65536, and a service
  // name from the system's list.
  int number = 0;
  if (!ParsePort(port, number)) {
    if (err) *err = "listen tcp " + addr + ": invalid port";
    return nullptr;
  }

  addrinfo hints{};
  // With AI_PASSIVE and a null host this yields the IPv6 wildcard address, so one socket can serve
  // both families.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (err) *err = "listen tcp " + addr + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  // Each failed address overwrites this, so the caller learns only why the last one failed.
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;  // also take IPv4 when listening on every address
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      ::freeaddrinfo(res);
      return std::shared_ptr<TcpListener>(new TcpListener(fd));
    }
    // Taken before close, which may change errno.
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (err) *err = "listen tcp " + addr + ": " + last;
  return nullptr;
}

TcpListener::~TcpListener() { ::close(fd_); }

std::shared_ptr<TcpConn> TcpListener::Accept(std::string* err) {
  for (;;) {
    if (closed()) {
      if (err) *err = "use of closed network connection";
      return nullptr;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<TcpConn>(fd, SockaddrText(ss));
    // A signal or a peer that gave up while queued says nothing about the listener, so the wait
    // goes on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (err) *err = closed() ? "use of closed network connection" : std::strerror(errno);
    return nullptr;
  }
}

void TcpListener::Close() {
  // Only the first caller gets past the exchange and shuts the socket down.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

int TcpListener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket rather than the address text, so a listener opened on port 0 reports the port
  // the system picked.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace utility
