/*
 * Splits, checks and builds "host:port" text, and turns a socket address into that form by way of
 * inet_ntop and JoinHostPort.
 */
#include "internal/utility/host_port.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace utility {

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Searching from the end keeps the colons of an IPv6 host in the host: "[::1]:80" splits at
  // index 5, and the brackets come off next.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(addr.substr(colon + 1));
  return true;
}

bool ParsePort(std::string_view text, int& port) {
  // Five digits keep n at 99999 or less, so it cannot overflow before the range check; "00080"
  // still passes as 80.
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  port = n;
  return true;
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const int port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes and already in network order, so it is
      // copied unchanged.
      in_addr v4{};
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
      ::inet_ntop(AF_INET, &v4, host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    return JoinHostPort(host, port);
  }
  // Whatever is not AF_INET6 is read as IPv4, so callers must pass one of these two families.
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return JoinHostPort(host, ntohs(a->sin_port));
}

}  // namespace utility
