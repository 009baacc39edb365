// Pieces of the listener task (StartServer, declared in server.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace server {

// The listen address of server.conf: "host:port" with a port 1-65535 in
// decimal (port 0 would listen where no miner can find it). False with
// *err set to a line naming the address otherwise. Start refuses such an
// address before anything listens, since the listener opens only after
// the first job.
[[nodiscard]] bool CheckListenAddress(std::string_view addr, std::string* err);

// Raises the soft limit of open files to the hard limit, so that one
// descriptor per miner fits. False with *err set when it cannot; the
// process then runs with the limit it has.
[[nodiscard]] bool RaiseOpenFileLimit(std::string* err);

// True when an accept failed for lack of descriptors or memory: retrying
// at once would fail the same way.
[[nodiscard]] bool IsResourceShortage(const std::string& accept_error);

// The pause before the next accept after a failure for lack of
// descriptors: doubling from kAcceptPauseMin to kAcceptPauseMax.
inline constexpr std::chrono::milliseconds kAcceptPauseMin{5};
inline constexpr std::chrono::milliseconds kAcceptPauseMax{1000};

}  // namespace server
