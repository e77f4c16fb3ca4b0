#pragma once
// The proxy's lines on standard error. Client text (host names, SOCKS5 domains) reaches them, so
// every line is escaped before it goes out: a name must not move the cursor, clear the screen or
// forge a line of its own on the terminal of whoever reads it.
#include <exception>
#include <string>
#include <string_view>

namespace tarnel {

// `text` with C0 controls and DEL as "\xNN", C1 controls (UTF-8 C2 80 to C2 9F) as "\u00NN" and a
// backslash doubled, so that an escaped text reads back unambiguously. Everything else is kept.
std::string escape_controls(std::string_view text);

// Writes escaped `text` and one line feed in a single write, flushed, so that lines of concurrent
// connections never interleave (the Windows C runtime buffers standard error on files and pipes).
void write_diagnostic_line(std::string_view text);

// A connection task that ended with an exception: one line naming `task` and the exception's text,
// written only when SBX_DEBUG is present. The other connections go on.
void report_task_failure(std::string_view task, const std::exception_ptr& failure);

}  // namespace tarnel
