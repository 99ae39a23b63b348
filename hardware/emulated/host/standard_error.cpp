#include "host/standard_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/process_end.h"

namespace emulated
{

namespace
{

int error_fd = STDERR_FILENO;
bool is_socket = false;
// Standard error as it came, a pipe or a terminal whose writes may wait (no /proc to open it
// anew): each write is first polled for room.
bool may_block = false;

// How long a line waits for room once the process is ending: its last words, not a hang.
constexpr int ending_patience_ms = 500;

// Until standard error takes more, or a signal waits to end the process, or (while the process
// ends) the patience is spent. A signal that this thread does not hold runs its handler
// meanwhile, which ends the process itself.
bool wait_for_room(int &waited_ms)
{
    for (;;) {
        pollfd room{error_fd, POLLOUT, 0};
        if (poll(&room, 1, 10) != 0) {
            return true;  // room, an error that the next write reports, or a handler that ran
        }
        waited_ms += 10;
        if (ending_signal_pending() || (machine_ending() && waited_ms >= ending_patience_ms)) {
            return false;
        }
    }
}

ssize_t write_some(const iovec *parts, int count)
{
    if (is_socket) {
        msghdr message{};
        message.msg_iov = const_cast<iovec *>(parts);
        message.msg_iovlen = static_cast<size_t>(count);
        return sendmsg(error_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return writev(error_fd, parts, count);
}

}  // namespace

void standard_error_open()
{
    struct stat status;
    if (fstat(STDERR_FILENO, &status) != 0 || S_ISREG(status.st_mode)) {
        return;
    }
    is_socket = S_ISSOCK(status.st_mode);
    if (is_socket) {
        return;  // each send says for itself that it does not wait
    }
    int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        error_fd = own;
    } else {
        may_block = true;
    }
}

void say(const char *text)
{
    iovec parts[2] = {{const_cast<char *>(text), std::strlen(text)}, {const_cast<char *>("\n"), 1}};
    int first = 0;
    int waited_ms = 0;
    while (first < 2) {
        pollfd room{error_fd, POLLOUT, 0};
        if (may_block && poll(&room, 1, 0) == 0 && !wait_for_room(waited_ms)) {
            return;
        }
        ssize_t n = write_some(parts + first, 2 - first);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (!wait_for_room(waited_ms)) {
                return;
            }
            continue;
        }
        if (n <= 0) {
            return;  // nothing more can reach it: the line is lost, never the run
        }
        for (size_t left = static_cast<size_t>(n); left > 0 && first < 2;) {
            if (left >= parts[first].iov_len) {
                left -= parts[first].iov_len;
                first++;
            } else {
                parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
                left = 0;
            }
        }
    }
}

void say_format(const char *format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    say(line);
}

}  // namespace emulated
