// CPU placement for the fan-out rounds of the scale benchmark.
//
// On a shared host some virtual CPUs run markedly slower than others for a
// while (here a busy loop took 1.7 times as long on three of eight), and a
// round runs at the speed of the CPU its sending thread lands on. Before
// each round the driver probes the CPUs, puts the round's sending thread
// (the server's job intake, a floor's sender) on the fastest one and the
// other busy threads (the server's writers, the holders) on the rest, so
// that the server and its floors are compared on like CPUs.
#pragma once

#include <sys/types.h>

#include <vector>

namespace scalebench {

// The CPUs this process may run on, in ascending order.
std::vector<int> AllowedCpus();

// The CPU of cpus on which a fixed busy loop ran fastest just now, each
// probed in turn by a thread of this process; -1 when none could be.
int FastestCpu(const std::vector<int>& cpus);

// Puts the thread tid (of any process) on cpus alone. False when the
// kernel refused (the thread ended, say).
bool SetThreadCpus(pid_t tid, const std::vector<int>& cpus);

// The same for every thread of process pid but skip; returns how many
// threads were placed.
int SetProcessCpus(pid_t pid, const std::vector<int>& cpus, pid_t skip = -1);

// Places a round: its sender on the fastest CPU of AllowedCpus(), every
// thread of each of the busy processes (but the sender) on the others.
// Returns the sender's CPU, -1 when nothing was placed.
int PlaceRound(pid_t sender_tid, const std::vector<pid_t>& busy_processes);

}  // namespace scalebench
