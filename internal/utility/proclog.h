// Plain process lines on standard error: "YYYY/MM/DD HH:MM:SS " (local time)
// followed by the text and a newline, written with one write(2) so lines
// from different threads never interleave.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace utility {

// "YYYY/MM/DD HH:MM:SS " for now, local time.
[[nodiscard]] std::string ProcessLinePrefix();

// Writes one process line to standard error; nothing while the calling
// thread is muted (log_mute.h).
void ProcessLine(std::string_view text);

// Writes one process line to standard error (muted or not) and ends the process with
// status 1 without running destructors of objects other threads may use.
[[noreturn]] void ProcessLineFatal(std::string_view text);

// Writes text plus newline to standard output with one write(2).
void StdoutLine(std::string_view text);

// Flushes the log writers (rotating_writer.h), waits for the clean-up of
// their backups (log_cleanup.h), flushes stdio and ends the process with
// the given status, without static destructors (tasks may still run while
// the process exits).
[[noreturn]] void ExitProcess(int status);

}  // namespace utility
