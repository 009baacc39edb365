// The call stack of a log line, as text: one frame a line ("function",
// then "\tmodule+offset [address]"), the logger's own frames left out.
//
// A frame's text depends on its return address alone, so each address is
// looked up (backtrace_symbols, demangling) once per process and its text
// kept; a trace then costs the unwinding and the copies. The kept texts are
// bounded by the program's code: entries are never removed.
//
// Thread-safe.
#pragma once

#include <string>

namespace utility {

// The stack of the caller (the logger's frames left out); "" when the
// symbols cannot be had.
[[nodiscard]] std::string StackTrace();

// The text of frames as returned by backtrace() inside the logger (its
// first frame, and the logger's own frames among the first eight, left
// out), through the kept texts.
[[nodiscard]] std::string StackTraceText(void* const* frames, int n);
// The same, every frame looked up afresh (the reference for tests and
// benchmarks).
[[nodiscard]] std::string StackTraceTextUncached(void* const* frames, int n);

}  // namespace utility
