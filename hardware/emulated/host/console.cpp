#include "host/console.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace emulated
{

namespace
{

bool on_terminal = false;
char last_written = '\n';  // nothing written yet: the prompt's line is as the shell left it

// One print's bytes, all of them unless a write fails: the stream takes a short count for a
// failure. A write that a signal interrupts fails too and is not retried, so that a break
// gives way to a terminal held with Ctrl-S.
ssize_t write_to_terminal(void *, const char *bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(STDOUT_FILENO, bytes + done, size - done);
        if (written <= 0) {
            break;
        }
        done += static_cast<size_t>(written);
        last_written = bytes[done - 1];
    }
    return done == 0 && size != 0 ? -1 : static_cast<ssize_t>(done);
}

}  // namespace

void console_open()
{
    on_terminal = isatty(STDOUT_FILENO);
    if (on_terminal) {
        // The stream only passes the bytes on; its own write remembers the last one.
        cookie_io_functions_t terminal{nullptr, write_to_terminal, nullptr, nullptr};
        if (FILE *console = fopencookie(nullptr, "w", terminal); console != nullptr) {
            stdout = console;
        }
        setvbuf(stdout, nullptr, _IONBF, 0);
        return;
    }
    static char stdout_block[512];  // glibc takes the size only with a buffer of our own
    setvbuf(stdout, stdout_block, _IOFBF, sizeof stdout_block);
}

void console_end_line()
{
    if (on_terminal && last_written != '\n') {
        fputc('\n', stdout);
    }
}

}  // namespace emulated
