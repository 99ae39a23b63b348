#include "host/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "host/standard_error.h"

namespace emulated
{

namespace
{

bool on_terminal = false;
char last_written = '\n';  // nothing written yet: the prompt's line is as the shell left it
int write_failure = 0;     // the errno of the first write that failed, or 0

// One print's bytes (or one block's), all of them unless a write fails: the stream takes a
// short count for a failure (never a negative one, which a cookie's write may not return). A write
// that a signal interrupts fails too and is not retried, so that a break gives way to a pipe nobody
// reads or a terminal held with Ctrl-S.
ssize_t write_out(void *, const char *bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(STDOUT_FILENO, bytes + done, size - done);
        if (written <= 0) {
            if (write_failure == 0) {
                write_failure = written < 0 ? errno : EIO;
            }
            break;
        }
        done += static_cast<size_t>(written);
        last_written = bytes[done - 1];
    }
    return static_cast<ssize_t>(done);  // a short count, 0 included, is the stream's failure
}

}  // namespace

void console_open()
{
    on_terminal = isatty(STDOUT_FILENO);
    // The stream only passes the bytes on; its own write remembers the last one and a failure.
    cookie_io_functions_t out{nullptr, write_out, nullptr, nullptr};
    if (FILE *console = fopencookie(nullptr, "w", out); console != nullptr) {
        stdout = console;
    }
    if (on_terminal) {
        setvbuf(stdout, nullptr, _IONBF, 0);
        return;
    }
    static char stdout_block[512];  // glibc takes the size only with a buffer of our own
    setvbuf(stdout, stdout_block, _IOFBF, sizeof stdout_block);
}

int console_end(int status)
{
    if (on_terminal && last_written != '\n') {
        fputc('\n', stdout);
    }
    // Written out while a break still ends the process normally: a flush that blocks on a
    // pipe nobody reads then gives way to Ctrl-C.
    fflush(stdout);
    if (write_failure == 0 || write_failure == EPIPE || write_failure == EINTR) {
        return status;
    }
    say_format("bliptune: standard output could not be written in full: %s",
               strerror(write_failure));
    return status == 0 ? 2 : status;
}

}  // namespace emulated
