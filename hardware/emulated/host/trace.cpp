#include "host/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/process_end.h"

namespace emulated
{

namespace
{

int trace_fd = -1;
const char *trace_path = "";
bool failed = false;
bool may_wait = false;   // not a plain file: a write can wait for a reader
bool gave_way = false;   // a wait for room gave way to an ending signal: only the last line
bool ending = false;     // the last line is on its way
off_t file_length = 0;   // what the file holds: whole lines only
off_t last_line_at = 0;  // after a failure: where the last line goes
char buffer[1 << 16];
size_t used = 0;
constexpr size_t longest_line = 160;

void put(const char *text)
{
    size_t length = std::strlen(text);
    std::memcpy(buffer + used, text, length);
    used += length;
}

void put_decimal(uint64_t value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        buffer[used++] = digits[--n];
    }
}

void put_hex_byte(uint8_t value)
{
    static const char hex[] = "0123456789abcdef";
    buffer[used++] = '0';
    buffer[used++] = 'x';
    buffer[used++] = hex[value >> 4];
    buffer[used++] = hex[value & 0x0f];
}

// Every line starts with the clock and ends with a line feed; the buffer is written out
// whenever another line might not fit.
void begin_line(clock_t64 clock)
{
    if (used + longest_line > sizeof buffer) {
        trace_flush();
    }
    put_decimal(clock);
    buffer[used++] = ' ';
}

void end_line()
{
    buffer[used++] = '\n';
}

bool tracing()
{
    return trace_fd >= 0 && !failed && !gave_way;
}

// How long the last line may wait for room: the process is ending, and a pipe that nobody
// reads would hold it for good.
constexpr int last_line_patience_ms = 500;

// Until the file takes more, or (while the machine runs) until a signal that ends the process
// waits to be taken, or (at the end) until the last line's patience is spent.
bool wait_for_room(int &waited_ms)
{
    for (;;) {
        pollfd room{trace_fd, POLLOUT, 0};
        if (poll(&room, 1, 10) != 0) {
            return true;  // room, or an error that the next write reports
        }
        waited_ms += 10;
        if (ending ? waited_ms >= last_line_patience_ms : ending_signal_pending()) {
            return false;
        }
    }
}

// Async-signal-safe: a write fails inside the interrupt signal's handler as often as in main.
void report_failure(int error)
{
    const char *parts[] = {"bliptune: BLIPTUNE_TRACE=", trace_path,
                           " cannot be written: ", strerrordesc_np(error),
                           "; the trace ends before the run does\n"};
    for (const char *part : parts) {
        ssize_t ignored = write(STDERR_FILENO, part, std::strlen(part));
        (void)ignored;
    }
}

// Whether `text` (of `length` bytes) begins with an interrupt's line: a clock, then "irq".
bool is_irq_line(const char *text, ssize_t length)
{
    ssize_t i = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        i++;
    }
    return i > 0 && i + 5 <= length && std::memcmp(text + i, " irq ", 5) == 0;
}

// The start of the last interrupt's line at or before `limit`, or 0: cut there, the trace ends
// with whole interrupts (and main's accesses after the last of them).
off_t interrupt_before(off_t limit)
{
    constexpr off_t step = 4096;
    char window[step + 32];  // with a look past the limit, at the line that starts there
    while (limit > 0) {
        off_t start = limit > step ? limit - step : 0;
        ssize_t n = pread(trace_fd, window, static_cast<size_t>(limit - start) + 32, start);
        if (n <= 0) {
            return 0;
        }
        for (ssize_t at = std::min<ssize_t>(n, limit - start); at > 0; at--) {
            if (window[at - 1] == '\n' && is_irq_line(window + at, n - at)) {
                return start + at;
            }
        }
        limit = start;
    }
    return 0;
}

// Gives up the trace after a failed write: the file is cut back to an interrupt's first line
// that leaves room for the last line where the failed write ended, so that what is there is
// still a trace and can still say how the run ended.
void fail(int error, size_t written)
{
    failed = true;
    report_failure(error);
    off_t reached = file_length + static_cast<off_t>(written);
    last_line_at = interrupt_before(reached - static_cast<off_t>(longest_line));
    int ignored = ftruncate(trace_fd, last_line_at);
    (void)ignored;
}

}  // namespace

bool trace_open(const char *path, int held_fd)
{
    trace_path = path;
    // Read and write: after a failed write the file is cut back to a line read back from it.
    // Opened without waiting, as signals are held meanwhile.
    int fd = held_fd;
    if (fd < 0) {
        fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    }
    if (fd < 0 && errno == EACCES) {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    }
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        int why = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = why;
        return false;
    }
    // A pipe or a device keeps writes that would wait from waiting blind: trace_flush waits
    // for room itself, and gives way to a signal that ends the process.
    may_wait = !S_ISREG(status.st_mode);
    if (!may_wait) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    trace_fd = fd;
    return true;
}

bool trace_failed()
{
    return failed;
}

void trace_port(clock_t64 clock, const char *direction, unsigned port, uint8_t value)
{
    if (!tracing()) {
        return;
    }
    begin_line(clock);
    put(direction);
    buffer[used++] = ' ';
    put_hex_byte(static_cast<uint8_t>(port));
    buffer[used++] = ' ';
    put_hex_byte(value);
    end_line();
}

void trace_vector(clock_t64 clock, const char *operation, unsigned vector, const char *handler)
{
    if (!tracing()) {
        return;
    }
    begin_line(clock);
    put(operation);
    buffer[used++] = ' ';
    put_decimal(vector);
    buffer[used++] = ' ';
    put(handler);
    end_line();
}

void trace_irq(clock_t64 clock)
{
    if (!tracing()) {
        return;
    }
    begin_line(clock);
    put("irq 0");
    end_line();
}

void trace_exit(clock_t64 clock, bool by_signal, int status, const FinalState &state)
{
    if (trace_fd < 0) {
        return;
    }
    if (failed) {
        used = 0;  // the line that was begun when the write failed is not part of the trace
    }
    ending = true;
    if (used + longest_line > sizeof buffer) {
        trace_flush();
        if (used + longest_line > sizeof buffer) {
            return;  // a reader that takes nothing more gets no last line either
        }
    }
    begin_line(clock);
    put("exit ");
    if (by_signal) {
        put("signal:");
    }
    put_decimal(static_cast<uint64_t>(status));
    put(" ch0=");
    put_decimal(state.counter0_mode);
    buffer[used++] = '/';
    put_decimal(state.counter0_count);
    put(" port61=");
    put_hex_byte(state.port61);
    put(" vector8=");
    put(state.vector8);
    put(" ticks=");
    put_decimal(state.ticks);
    end_line();
    if (!failed) {
        trace_flush();
        return;
    }
    // In the room kept for it; a line that does not fit there is not left half written.
    ssize_t n = pwrite(trace_fd, buffer, used, last_line_at);
    if (n != static_cast<ssize_t>(used)) {
        int ignored = ftruncate(trace_fd, last_line_at);
        (void)ignored;
    }
    used = 0;
}

// The buffer holds whole lines: once all of it is written, so is the file. Where a wait for
// room gives way, the rest stays in the buffer, to go before the last line.
void trace_flush()
{
    size_t written = 0;
    int waited_ms = 0;
    while (trace_fd >= 0 && !failed && written < used) {
        ssize_t n = write(trace_fd, buffer + written, used - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN && may_wait) {
            if (wait_for_room(waited_ms)) {
                continue;
            }
            gave_way = true;
            break;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC, written);  // the trace is lost, not the playback
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (!failed) {
        file_length += static_cast<off_t>(written);
    }
    if (gave_way && !failed) {
        std::memmove(buffer, buffer + written, used - written);
        used -= written;
    } else {
        used = 0;
    }
}

}  // namespace emulated
