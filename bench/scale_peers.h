// The processes of the scale benchmark besides its driver: the miner
// holder and the three bare floors. Each runs as its own process (the
// driver starts this program again with a role argument) and talks to the
// driver through one command per line on standard input and one answer
// per line on standard output.
//
// Times are CLOCK_MONOTONIC nanoseconds, comparable across the processes
// of one machine.
#pragma once

#include <cstdint>
#include <string>

namespace scalebench {

// CLOCK_MONOTONIC in nanoseconds.
int64_t NowNs();

// Raises the soft descriptor limit to the hard limit.
void RaiseFileLimit();

// The miner holder: opens n connections to 127.0.0.1:port and holds them,
// answering every "mining.ping".
//   mode "server": authorizes each as usr<i>.r and waits for its first
//                  "mining.notify"; mode "auth": authorizes and waits for
//                  the reply only; mode "bare": connects only.
// Prints "ready <count>" once every connection got what its mode waits for.
// Commands:
//   "fan <marker>"     answers "armed", then "done <last ns> <count> <line bytes>
//                      <pings>" once every connection received a
//                      "mining.notify" line holding the marker (or after
//                      60 s); pings: keepalive pings answered meanwhile.
//   "wave"             waits for the first keepalive ping of the next wave
//                      (at most 30 s), answers it, then answers "wave 1",
//                      or "wave 0" when none came.
//   "shares <seconds>" every connection submits a share, waits for its
//                      answer and submits again ("nexa" only); answers
//                      "shares <acks> <errors>".
//   "quit".
int RunHolder(int port, int n, const std::string& coin, const std::string& mode);

// Floor of the fan-out: listens, prints "port <p>", accepts n connections
// (TCP_NODELAY, as the server sets it), prints "ready". Command
// "send <marker> <bytes>": one thread writes a "mining.notify" line of that
// length holding the marker to every connection in turn, then "sent".
// With readers, each accepted connection also has its own thread (256 KiB
// stack) blocked in recv, as the server holds one per miner; without, the
// process has the sending thread only.
int RunFloorSend(int n, bool readers);

// Floor of the memory per miner: listens, prints "port <p>", and for each
// accepted connection starts one thread with a 256 KiB stack that answers
// the authorize line and then stays blocked in recv. Prints "ready" after n.
int RunFloorThreads(int n);

// Floor of the CPU per share: the Redis commands and the database row of
// one accepted block-candidate share from a bare client, rows times.
// Prints "cpu_ns_per_row <ns>".
int RunFloorDb(int rows);

}  // namespace scalebench
