// How the Linux host's sound stages say a line on standard error: in the host's way, handed to
// them (the host's never blocks the process), or, where none is handed, with a plain write.
#pragma once

#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace emulated::sound
{

// `line` without its line feed. Async-signal-safe, callable from any thread.
using SayLine = void (*)(const char *line);

inline void say_plainly(const char *line)
{
    iovec parts[2] = {{const_cast<char *>(line), std::strlen(line)}, {const_cast<char *>("\n"), 1}};
    ssize_t ignored = writev(STDERR_FILENO, parts, 2);
    (void)ignored;
}

}  // namespace emulated::sound
