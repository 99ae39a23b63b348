// The process's own lines on standard error ("bliptune: ..."), from main, a handler or a thread.
//
// A line that standard error cannot take at once (a pipe that nobody reads, a terminal held
// with Ctrl-S) never holds the process: the write polls, gives way to a signal that waits to
// end the process, and once the process is ending waits a moment at most. What it gives up is
// the rest of that line; the line's start, where some of it went, is what the reader gets.
#pragma once

namespace emulated
{

// Before the first line: standard error gets a descriptor of our own that never blocks, where
// it is a pipe or a terminal (a flag on the shared one would reach the shell and its other
// programs). A file keeps its own: a write to a file does not wait.
void standard_error_open();

// `text` and a line feed, in as few writes as standard error takes. Async-signal-safe.
void say(const char *text);

// The same for a line made with printf's format, up to 1,024 bytes (not async-signal-safe).
void say_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace emulated
