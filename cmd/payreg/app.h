// The payreg program: registers or refreshes one mining address in the
// coin's address table of the pool database.
#pragma once

namespace payreg {

// Runs the program on the command line argv. Returns the exit status for a
// normal end (0 done or usage asked for, 2 malformed command line); a fatal
// message ends the process with status 1 without returning.
[[nodiscard]] int Main(int argc, const char* const* argv);

}  // namespace payreg
