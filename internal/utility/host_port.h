// Network addresses as "host:port" text, the form used in configuration
// files, in log lines and in the miners table.
//
// Reentrant.
#pragma once

#include <string>
#include <string_view>

struct sockaddr_storage;

namespace utility {

// Splits "host:port" at its last ':'; a host in brackets ("[::1]:80")
// loses them. False (host and port untouched) when there is no ':'.
[[nodiscard]] bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// A port as configuration and connection texts give it: decimal digits
// only (no sign, no blank, no service name), at most 65535. False (port
// untouched) otherwise; 0 passes, for callers that take it as "any port".
[[nodiscard]] bool ParsePort(std::string_view text, int& port);

// "host:port", an IPv6 host (one holding ':') in brackets.
std::string JoinHostPort(std::string_view host, int port);

// The address of a peer: "a.b.c.d:port" for IPv4, also for an IPv4 peer
// of a dual-stack socket (::ffff:a.b.c.d), "[v6]:port" for IPv6.
[[nodiscard]] std::string SockaddrText(const sockaddr_storage& ss);

}  // namespace utility
